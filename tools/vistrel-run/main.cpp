// vistrel-run: runs a pipeline file on the host runtime and prints, one JSON line each,
// what the recorded ports published. See docs/pipeline-format.md and --help.
//
//   vistrel-run examples/host_only.json
//   vistrel-run --list-blocks build/src/libdata-external.so
//
// Exit status: 0 when the run ended normally, 1 when blocks raised exceptions from
// process() during it (the run goes on; a summary goes to standard error), 2 when the
// pipeline could not be built or run: bad command line, unreadable or invalid file, unknown
// block type or port, refused connection, a block or section that threw while being made.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "describe.h"
#include "messages.h"
#include "options.h"
#include "output.h"
#include "pipeline_file.h"
#include "plugin_path.h"
#include "run.h"
#include "scope_exit.h"
#include "stop_signals.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/host.h"
#include "vistrel/runtime.h"
#include "vistrel/version.h"

namespace Vistrel::runner {

namespace {

int list_blocks(const std::string& plugin) {
    runtime::Registry registry;
    print_plugin_version(load_plugin(registry, plugin, std::filesystem::current_path()));
    for (const auto& name : registry.type_names()) {
        std::cout << name << '\n';
    }
    return 0;
}

int describe_blocks(const Options& options) {
    runtime::Registry registry;
    builtin::RunHooks hooks;
    builtin::register_builtin_blocks(registry, hooks);
    const std::vector<std::string> host_types = registry.type_names();
    const bool named = !options.describe_plugin.empty() || options.plugin;
    const auto path =
        load_plugin(registry,
                    options.describe_plugin.empty() ? options.plugin.value_or(default_plugin())
                                                    : options.describe_plugin,
                    std::filesystem::current_path(), named ? "" : default_plugin_named_by());
    print_plugin_version(path);
    std::vector<std::pair<std::string, std::string>> types;  // type, origin
    for (const auto& type : registry.type_names()) {
        const bool host = std::find(host_types.begin(), host_types.end(), type) != host_types.end();
        if (!(options.markdown && host)) {
            types.emplace_back(type, host ? "host" : path.string());
        }
    }
    if (!options.describe_type.empty()) {
        if (!registry.contains(options.describe_type)) {
            throw InputError("unknown block type " + quote(options.describe_type) +
                             did_you_mean(options.describe_type, registry.type_names()) +
                             " (known: " + joined(registry.type_names()) + ")");
        }
        const auto found = std::find_if(types.begin(), types.end(), [&](const auto& t) {
            return t.first == options.describe_type;
        });
        types = {*found};
    }
    std::vector<Description> descriptions;
    {
        Sandbox sandbox;
        for (const auto& [type, origin] : types) {
            const std::string sample =
                origin == "host" ? std::string(builtin::sample_configuration(type)) : "";
            descriptions.push_back(sandbox.describe(registry, type, origin, sample));
        }
    }
    if (options.markdown) {
        std::cout << describe_markdown(descriptions);
    } else if (!options.describe_type.empty()) {
        std::cout << describe_text(descriptions.front());
    } else {
        for (const auto& d : descriptions) {
            std::cout << summary_line(d) << '\n';
        }
    }
    return 0;
}

}  // namespace
}  // namespace Vistrel::runner

namespace {

// Standard output through a buffer that keeps its write errors, for as long as main runs.
class OutputScope {
  public:
    OutputScope() {
        // Comes before the buffer is put in place, so nothing is written through it until standard
        // output has been dealt with.
        Vistrel::runner::StdoutBuffer::guard_closed_stdout();
        previous_ = std::cout.rdbuf(&buffer_);
    }
    ~OutputScope() {
        // Flushed while buffer_ is still installed. The old buffer is put back because std::cout
        // outlives this object and would be left with a dangling pointer.
        std::cout.flush();
        std::cout.rdbuf(previous_);
    }
    // A copy would restore the old buffer a second time, while the first object may still be in
    // use.
    OutputScope(const OutputScope&) = delete;
    OutputScope& operator=(const OutputScope&) = delete;

    // Flushes; the errno of the first write that failed, 0 when none did.
    int flush_error() {
        // The error is known only after the flush, as text still in the buffer has not been tried
        // yet.
        std::cout.flush();
        return buffer_.error();
    }

  private:
    Vistrel::runner::StdoutBuffer buffer_;
    // The stream's own buffer, borrowed and not owned.
    std::streambuf* previous_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace Vistrel::runner;
    install_stop_signals();
    Vistrel::host::set_log_name("vistrel-run");
    const ScopeExit disarm([] { disarm_stop_timer(); });
    OutputScope output;
    // Records that could not be written are a failed run, whatever else it did.
    auto finished = [&output](int status) {
        if (const int error = output.flush_error(); error != 0) {
            std::cerr << "vistrel-run: records could not be written: " << std::strerror(error)
                      << '\n';
            return std::max(status, 1);
        }
        return status;
    };
    try {
        const Options options = parse_options(argc, argv);
        if (options.help) {
            std::cout << usage();
            return finished(0);
        }
        if (options.version) {
            std::cout << "vistrel-run " << VISTREL_VERSION << "\nplug-in API level "
                      << Vistrel::kPluginApiLevel << '\n';
            return finished(0);
        }
        if (!options.list_blocks.empty()) {
            return finished(list_blocks(options.list_blocks));
        }
        if (options.describe) {
            return finished(describe_blocks(options));
        }
        return finished(run_pipeline(options));
    } catch (const std::exception& e) {
        end_by_stop_signal();
        std::cout.flush();
        // One line, even when a block's message ends in a newline of its own.
        std::string message = e.what();
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        std::cerr << "vistrel-run: " << excerpt(one_line(message)) << '\n';
        return 2;
    }
}
