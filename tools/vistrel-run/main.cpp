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

#include <sys/epoll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "describe.h"
#include "graph.h"
#include "messages.h"
#include "ombrix/dbus.h"
#include "output.h"
#include "pipeline_file.h"
#include "plugin_path.h"
#include "scenario.h"
#include "scope_exit.h"
#include "sections.h"
#include "stop_signals.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/host.h"
#include "vistrel/log.h"
#include "vistrel/pstore.h"
#include "vistrel/record_codec.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"
#include "vistrel/version.h"

#if __has_include("private_bus.h")
#include "private_bus.h"
// Decides in BusSetup whether "bus": "private" can start a daemon. Without the header the runner
// still builds, and that choice is refused with an InputError.
#define VISTREL_HAVE_PRIVATE_BUS 1
#endif

namespace Vistrel::runner {

namespace {

using nlohmann::json;

// Names the runner's own log entries.
const std::string kRunnerName = "vistrel-run";

// Printed unchanged by --help. The defaults in it are kept by hand: 256 MiB is
// Options::trace_limit_mib, so a change there has to be made here too.
constexpr const char* kUsage =
    R"(usage: vistrel-run [options] PIPELINE.json
       vistrel-run --check [options] PIPELINE.json
       vistrel-run --list-blocks PLUGIN.so
       vistrel-run --describe [TYPE] [PLUGIN.so] [--markdown]

Runs the pipeline file and prints one JSON line for every record published on a
recorded port: {"frame": N, "block": ..., "port": ..., "value": ...}.

options:
  --frames N        publish N frames (replaces every frame source's "frames")
  --log-level N     log entries of level N and below go to standard error
                    (default 2): 0 nothing, 1 failed operations, 2 problems a
                    block works around (and configuration keys no block read),
                    3 information, 4 traces
  --plugin PATH     load this plug-in where the file names none
                    (default: $VISTREL_PLUGIN, else libdata-external.so)
  --list-blocks SO  print the block types the plug-in registers, in order
  --graph FILE      write the built pipeline as a Graphviz graph: DOT text for
                    .dot, .gv or - (standard output), else drawn by Graphviz's dot
                    in the format the extension names (.svg, .png, .pdf, ...)
  --trace FILE      write every block run (with what triggered it), bus dispatch
                    and timer to FILE as Trace Event Format JSON, which Perfetto
                    (ui.perfetto.dev) and chrome://tracing open
  --trace-limit N   keep only the last N MiB of trace events (default 256; 0: no
                    limit); the file and standard error say when earlier events
                    were dropped
  --stats           at the end, one line per block on standard error: runs,
                    exceptions, time in all and per run, share of the loop
  --describe [TYPE] [SO]
                    what a block type is: its ports with datatypes and record
                    layouts, the configuration keys it reads (type, default,
                    required), the datacache caches it opens and what it does on
                    D-Bus, found by building one in a sandbox; without TYPE, one
                    line for every type of the host and the plug-in
  --markdown        with --describe: the plug-in's types as docs/blocks.md
  --check           build the pipeline, wire and set up every block, print its
                    blocks (named as --stats names them) and connections, and end
                    without running a frame
  --version         the runner's version and the plug-in API level
  --help            this text

A value may follow its option or be joined to it: --frames 3, --frames=3.

exit status: 0 done, 1 blocks threw from process() during the run or the records
could not be written, 2 bad input
)";

// What parse_options() read. An empty string means the option was not given; the optionals are for
// options whose value could not show that, as --frames 0 is a valid request.
struct Options {
    std::string pipeline;
    std::string list_blocks;
    std::optional<int> frames;
    std::optional<int> log_level;
    std::optional<std::string> plugin;
    bool help = false;
    bool version = false;
    bool check = false;
    std::string graph;
    // Set together with `graph`. It is empty for DOT text, so only `graph` tells whether a graph
    // was asked for.
    std::string graph_format;
    std::string trace;
    // In MiB; start_trace() turns it into bytes, and 0 means no limit.
    int trace_limit_mib = 256;
    bool stats = false;
    bool describe = false;
    bool markdown = false;
    std::string describe_type;
    std::string describe_plugin;
};

// Reads a whole decimal number within low and high, both included. stol() stops at the first
// character it cannot use, so `used` is compared with the length: "3x" uses 1 of 2 characters and
// is refused. Text without digits and numbers too large for a long throw, and end in the same
// message.
int parse_count(const std::string& option, const std::string& text, int low, int high) {
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < low || value > high) {
        throw InputError(option + " needs an integer from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    }
    // Loses nothing: the value lies between two ints by now.
    return static_cast<int>(value);
}

// Works in two passes: the loop reads the arguments one by one, then the tests after it refuse
// combinations that make no sense together. An option given twice keeps its last value, while a
// second pipeline file is an error.
Options parse_options(int argc, char** argv) {
    Options options;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        // "--frames=3" as "--frames 3".
        std::optional<std::string> attached;
        // Only arguments that start with "--" are split, so a file called a=b.json stays whole.
        // The split is at the first '=': --plugin=x=y gives the value "x=y".
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            attached = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // Gives the option's value and consumes it: a joined value is cleared, which the "takes no
        // value" test below relies on, and otherwise k moves past the next argument. That argument
        // is taken even when it looks like an option, so "--frames --stats" fails in parse_count()
        // on "--stats".
        auto value = [&]() -> std::string {
            if (attached) {
                return *std::exchange(attached, std::nullopt);
            }
            if (k + 1 >= argc) {
                throw InputError(arg + " needs a value (see --help)");
            }
            return argv[++k];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--check") {
            options.check = true;
        } else if (arg == "--trace-limit") {
            options.trace_limit_mib = parse_count(arg, value(), 0, 1 << 20);
        } else if (arg == "--frames") {
            options.frames = parse_count(arg, value(), 0, 1'000'000'000);
        } else if (arg == "--log-level") {
            options.log_level = parse_count(arg, value(), 0, 4);
        } else if (arg == "--plugin") {
            options.plugin = value();
        } else if (arg == "--list-blocks") {
            options.list_blocks = value();
        } else if (arg == "--graph") {
            options.graph = value();
            if (options.graph.empty()) {
                throw InputError("--graph needs a file name (see --help)");
            }
            try {
                // Asked while parsing, so that a format that cannot be drawn is reported before
                // any pipeline is built.
                options.graph_format = graph_format(options.graph);
            } catch (const std::exception& e) {
                throw InputError(std::string("--graph ") + e.what());
            }
        } else if (arg == "--trace") {
            options.trace = value();
            if (options.trace.empty()) {
                throw InputError("--trace needs a file name (see --help)");
            }
        } else if (arg == "--stats") {
            options.stats = true;
        } else if (arg == "--describe") {
            options.describe = true;
        } else if (arg == "--markdown") {
            options.markdown = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw InputError("unknown option " + arg + " (see --help)");
        }
        // Still set only when no branch called value(), as for --check=1.
        if (attached) {
            throw InputError(arg + " takes no value (see --help)");
        }
        // Options end here. A lone "-" is too short to count as one and goes on as a plain
        // argument.
        if (arg.size() > 1 && arg[0] == '-') {
            continue;
        }
        if (options.describe) {
            // A plug-in is a path or a shared library's name; anything else names a type.
            std::string& slot = arg.find('/') != std::string::npos || arg.ends_with(".so")
                                    ? options.describe_plugin
                                    : options.describe_type;
            if (!slot.empty()) {
                throw InputError("--describe takes one type and one plug-in (see --help)");
            }
            slot = arg;
        } else if (options.pipeline.empty()) {
            options.pipeline = arg;
        } else {
            throw InputError("more than one pipeline file given (see --help)");
        }
    }
    if (options.markdown && !options.describe) {
        throw InputError("--markdown goes with --describe (see --help)");
    }
    // Leaves before the tests for a pipeline file, since --help and --version need none.
    if (options.help || options.version) {
        return options;
    }
    if (options.check && (options.describe || !options.list_blocks.empty())) {
        throw InputError("--check goes with a pipeline file (see --help)");
    }
    if (options.check && (!options.trace.empty() || options.stats)) {
        throw InputError("--check runs no frame, so --trace and --stats have nothing to show");
    }
    if (options.describe) {
        if (!options.list_blocks.empty()) {
            throw InputError("--describe and --list-blocks do not go together");
        }
        // Also leaves early: --describe works without a pipeline file, which the next test would
        // demand.
        return options;
    }
    // Exactly one of the two must be given. Equal emptiness means neither or both, and the
    // pipeline's emptiness then tells which message fits.
    if (options.pipeline.empty() == options.list_blocks.empty()) {
        throw InputError(options.pipeline.empty() ? "no pipeline file given (see --help)"
                                                  : "--list-blocks takes no pipeline file");
    }
    return options;
}

// In the order the block set them.
nlohmann::ordered_json to_json(const BlockConfiguration& config) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    for (const std::string& key : config.keys()) {
        // Every key comes from keys() of the same configuration, so find() is dereferenced without
        // a test. The visit stores the value with its own JSON type instead of as text.
        std::visit([&](const auto& v) { result[key] = v; }, *config.find(key));
    }
    return result;
}

std::string joined(const std::vector<std::string>& names) {
    std::string result;
    for (const auto& name : names) {
        result += (result.empty() ? "" : ", ") + name;
    }
    // Keeps messages readable for an empty list: "(its inputs: none)".
    return result.empty() ? "none" : result;
}

// The bus the file asks for, kept up for the whole run.
class BusSetup {
  public:
    // Returns only when a bus has answered, or at once for "none", which leaves bus() null and the
    // address empty. Each failure becomes an InputError, so the run ends before any block is made.
    BusSetup(const std::string& choice, int timeout_ms) {
        if (choice == "none") {
            return;
        }
        // `target` is what connect_bus() gets, `address_` what clients are told. They differ for
        // "session" and "system", where the word itself is passed on and the address is looked up
        // only for display.
        std::string target = choice;
        if (choice == "private") {
#ifdef VISTREL_HAVE_PRIVATE_BUS
            try {
                daemon_ = std::make_unique<sim::PrivateBus>();
            } catch (const std::exception& e) {
                throw InputError(std::string("cannot start a private bus: ") + e.what());
            }
            target = address_ = daemon_->address();
#else
            throw InputError("\"bus\": \"private\" is not available in this build");
#endif
        } else if (choice == "session") {
            address_ = env_or("DBUS_SESSION_BUS_ADDRESS", "");
        } else if (choice == "system") {
            // D-Bus's well-known system socket, used when the environment names no other.
            address_ = env_or("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket");
        } else if (choice.find(':') != std::string::npos) {
            // D-Bus addresses have the form transport:key=value, so a colon tells an address such
            // as unix:path=/tmp/bus from a misspelt word.
            address_ = choice;
        } else {
            throw InputError(
                "\"bus\" must be \"none\", \"session\", \"system\", \"private\" or a "
                "D-Bus address, not \"" +
                choice + "\"");
        }
        try {
            // Milliseconds to microseconds: 5000 becomes 5000000. The cast comes before the
            // multiplication, so the product is worked out in 64 bits and cannot overflow an int.
            bus_ = host::connect_bus(target, static_cast<std::uint64_t>(timeout_ms) * 1000u);
            // The connection is made in the background; a round trip shows that a bus
            // answers there, the same way for a unix path and a TCP address.
            MessagePtr reply;
            bus_->call_method("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", reply, "");
        } catch (const std::exception& e) {
            throw InputError("cannot connect to the " + choice + " bus: " + e.what());
        }
    }
    ~BusSetup() {
        // The connection goes before the daemon it talks to.
        bus_.reset();
        daemon_.reset();
    }

    // Null when the file asks for no bus. The BusSetup keeps ownership, so the pointer must not
    // outlive it.
    Bus* bus() const {
        return bus_.get();
    }

    // A private daemon that dies mid-run is reaped then and its end logged; it would stay a
    // zombie until the runner exits. The watch must go before `loop`.
    runtime::Loop::Watch watch_daemon(runtime::Loop& loop, runtime::Loop::Watch& self) {
#ifdef VISTREL_HAVE_PRIVATE_BUS
        // Without a private daemon there is nothing to watch, and the empty Watch at the end is
        // returned. The callback keeps `this` and a reference to `self`, so both must stay where
        // they are while the watch exists.
        if (daemon_ && daemon_->exit_fd() >= 0) {
            return loop.watch_fd(daemon_->exit_fd(), EPOLLIN, [this, &self](std::uint32_t) {
                // Read before the reap and kept in a local: once self is reset, the rest of the
                // callback uses only locals and no capture.
                const pid_t pid = daemon_->pid();
                const std::optional<int> status = daemon_->reap();
                // No exit status was obtained, so the watch stays for the next wake-up.
                if (!status) {
                    return;
                }
                // Its descriptor stays readable: the watch ends here.
                self.reset();
                // A wait status holds either a signal or an exit code, and WTERMSIG and
                // WEXITSTATUS each have a meaning only after the matching test.
                if (WIFSIGNALED(*status)) {
                    logger(2, "the private bus daemon (pid %d) was killed by signal %d", pid,
                           WTERMSIG(*status));
                } else {
                    logger(2, "the private bus daemon (pid %d) exited with status %d", pid,
                           WEXITSTATUS(*status));
                }
            });
        }
#else
        (void)loop;
        (void)self;
#endif
        return {};
    }
    const std::string& address() const {
        return address_;
    }

  private:
    static std::string env_or(const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as set; the fallback is only for one that is
        // missing.
        return value != nullptr ? value : fallback;
    }

#ifdef VISTREL_HAVE_PRIVATE_BUS
    std::unique_ptr<sim::PrivateBus> daemon_;
#else
    // Stays null in this build. It is declared so that the destructor can reset it in both builds.
    std::unique_ptr<int> daemon_;
#endif
    std::string address_;
    // Declared after daemon_ on purpose. When the constructor throws, the destructor does not run
    // and the members go in reverse order, which still closes the connection before the daemon
    // ends.
    std::unique_ptr<Bus> bus_;
};

// Debug values reported by blocks: printed as lines when the file asks for them.
class DebugPrinter : public DebugSink {
  public:
    DebugPrinter(bool enabled, builtin::RunHooks& hooks) : enabled_(enabled), hooks_(hooks) {}

    void set(std::string_view key, DebugValue value) override {
        if (!enabled_) {
            return;
        }
        // One line looks like {"frame": 3, "block": ..., "debug": KEY, "value": ...}, with a null
        // frame before the first one. The dump below replaces invalid UTF-8, because by default
        // the library would throw on it in the middle of a block's run.
        nlohmann::ordered_json line;
        line["frame"] = hooks_.frame_index ? nlohmann::ordered_json(*hooks_.frame_index)
                                           : nlohmann::ordered_json();
        line["block"] = host::current_block_name();
        line["debug"] = std::string(key);
        std::visit([&](auto v) { line["value"] = v; }, value);
        // Among the recorders' lines, in the order they happen.
        hooks_.pending_output += line.dump(-1, ' ', false, json::error_handler_t::replace);
        hooks_.pending_output += '\n';
    }

  private:
    bool enabled_;
    // Shared with the recorders and owned by run_pipeline(), where it is declared before the
    // printer and so outlives it.
    builtin::RunHooks& hooks_;
};

// The pipeline of the current run, null outside its lifetime. The frame hook and Sections are set
// up before the pipeline exists and reach it through this pointer, so they test it before use.
runtime::Pipeline* g_pipeline = nullptr;

// Registers nothing but the plug-in, so the host's own block types are not listed.
int list_blocks(const std::string& plugin) {
    runtime::Registry registry;
    load_plugin(registry, plugin, std::filesystem::current_path());
    for (const auto& name : registry.type_names()) {
        std::cout << name << '\n';
    }
    return 0;
}

// Registers the host's types, then the plug-in's, picks those wanted and describes them in one
// sandbox. Without a type it prints one summary line for each.
int describe_blocks(const Options& options) {
    runtime::Registry registry;
    builtin::RunHooks hooks;
    builtin::register_builtin_blocks(registry, hooks);
    // Taken between the two registrations: a type in this list comes from the host, one that
    // appears later from the plug-in. After load_plugin() it would hold the plug-in's types too.
    const std::vector<std::string> host_types = registry.type_names();
    const bool named = !options.describe_plugin.empty() || options.plugin;
    const auto path =
        load_plugin(registry,
                    options.describe_plugin.empty() ? options.plugin.value_or(default_plugin())
                                                    : options.describe_plugin,
                    std::filesystem::current_path(), named ? "" : default_plugin_named_by());
    std::vector<std::pair<std::string, std::string>> types;  // type, origin
    for (const auto& type : registry.type_names()) {
        const bool host = std::find(host_types.begin(), host_types.end(), type) != host_types.end();
        // The Markdown page covers the plug-in alone, so host types are left out of it.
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
        // Shared by all the types described; the braces end it before anything is printed.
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

// Connects an output to an input; a recorder gets an input of the output's datatype.
void connect(runtime::Pipeline& pipeline, const PortRef& from, const PortRef& to,
             const std::string& where) {
    // Makes the error without throwing it, so that the `throw` stands at the call and the compiler
    // sees that the null pointer goes no further.
    const auto no_block = [&](const std::string& name) {
        std::vector<std::string> names;
        for (const Block* block : pipeline.blocks()) {
            names.push_back(block->get_name());
        }
        return InputError(where + ": no block " + quote(name) + did_you_mean(name, names));
    };
    Block* source = pipeline.find(from.block);
    if (source == nullptr) {
        throw no_block(from.block);
    }
    Block* target = pipeline.find(to.block);
    if (target == nullptr) {
        throw no_block(to.block);
    }
    // The output is looked up before the input, because a recorder's new input needs its datatype.
    OutPortInternal* out = source->get_outport(from.port);
    if (out == nullptr) {
        const auto outputs = source->get_outport_names();
        throw InputError(where + ": block " + quote(from.block) + " has no output " +
                         quote(from.port) + did_you_mean(from.port, outputs) +
                         " (its outputs: " + joined(outputs) + ")");
    }
    // Only a recorder grows inputs on demand. This comes before the lookup below, which then finds
    // the new input like one of any other block; an input that exists already is left as it is.
    if (auto* recorder = dynamic_cast<builtin::Recorder*>(target);
        recorder != nullptr && recorder->get_inport(to.port) == nullptr) {
        try {
            recorder->add_input(to.port, out->get_datatype(), from.block, from.port);
        } catch (const std::exception& e) {
            throw InputError(where + ": cannot record " + from.text() + ": " + e.what());
        }
    }
    InPortInternal* in = target->get_inport(to.port);
    if (in == nullptr) {
        const auto inputs = target->get_inport_names();
        throw InputError(where + ": block " + quote(to.block) + " has no input " + quote(to.port) +
                         did_you_mean(to.port, inputs) + " (its inputs: " + joined(inputs) + ")");
    }
    // Compared here, ahead of pipeline.connect(), so that the message can name both ports and both
    // datatypes.
    if (!(in->get_datatype() == out->get_datatype())) {
        throw InputError(where + ": " + from.text() + " carries \"" + out->get_datatype().id() +
                         "\" but " + to.text() + " takes \"" + in->get_datatype().id() + "\"");
    }
    try {
        // Whatever the pipeline itself still refuses is reported with the place in the file.
        pipeline.connect(from.block, from.port, to.block, to.port);
    } catch (const std::exception& e) {
        throw InputError(where + ": " + e.what());
    }
}

// "section \"datacache\": ..." without the section naming itself again.
std::string section_text(const std::string& key, const std::string& what) {
    // For key "datacache", the text "datacache: no such file" becomes: section "datacache": no
    // such file. rfind() from position 0 only tests the start, so the name is kept where it stands
    // later in the text.
    const std::string own = key + ": ";
    return "section \"" + key + "\": " + (what.rfind(own, 0) == 0 ? what.substr(own.size()) : what);
}

// Keys that no block asked for are most often misspelt ("chanel"); the block runs with its
// default, so say so. A copy of a configuration shares its read log, so a key a
// superblock's child read counts for the superblock.
void report_unused_keys(const std::vector<BlockSpec>& blocks) {
    const host::BlockContext context(kRunnerName);
    for (const BlockSpec& block : blocks) {
        // The keys the block did ask for, from which the suggestion and the list in the message
        // are drawn. The log is only complete once the blocks are set up, so set_up() calls this
        // after setup().
        std::vector<std::string> read;
        for (const auto& entry : block.config.reads()) {
            read.push_back(entry.key);
        }
        for (const auto& [key, value] : block.config.values()) {
            if (!block.config.was_read(key)) {
                logger(2, "block %s: configuration key %s is not used%s (%s reads: %s)",
                       quote(block.name).c_str(), quote(key).c_str(),
                       did_you_mean(key, read).c_str(), block.type.c_str(), joined(read).c_str());
            }
        }
    }
}

// A block that only runs when a triggering input gets a value, none of which is connected,
// never runs: say so, naming the inputs.
void report_unconnected_triggers(runtime::Pipeline& pipeline) {
    const host::BlockContext context(kRunnerName);
    for (Block* block : pipeline.blocks()) {
        // get_blocks() leads to the leaves, so a child inside a superblock is checked by its own
        // inputs.
        for (Block* leaf : block->get_blocks()) {
            // An fd port or event port can wake a block without any input, so such a block is left
            // out.
            if (!leaf->own_fdports().empty() || !leaf->own_eventports().empty()) {
                continue;
            }
            std::vector<std::string> unconnected;
            bool runs = false;
            for (const auto& provider : leaf->own_inports()) {
                const InPortInternal& in = provider->get_inport_internal();
                if (in.triggers_run()) {
                    runs = runs || in.source() != nullptr;
                    // Holds every triggering input, connected or not. The list is printed only
                    // when `runs` stayed false, and then all of them are unconnected; one
                    // connected trigger is enough to keep quiet.
                    unconnected.push_back("\"" + in.get_name() + "\"");
                }
            }
            // A block without any triggering input leaves the list empty and is not reported.
            if (!runs && !unconnected.empty()) {
                const std::string inputs = (unconnected.size() == 1 ? "input " : "inputs ") +
                                           joined(unconnected) +
                                           (unconnected.size() == 1 ? " is" : " are");
                logger(2, "block \"%s\": %s not connected, so the block never runs",
                       pipeline.dispatcher().path(*leaf).c_str(), inputs.c_str());
            }
        }
    }
}

// Every "frame" of a section's events, wherever they are in its value.
void event_frames(const json& value, std::vector<std::uint64_t>& frames) {
    // Walks objects and arrays to any depth: {"a": [{"frame": 3}, {"b": {"frame": 9}}]} gives 3
    // and 9. A "frame" that is no unsigned integer is searched like any other value, and plain
    // values end the walk.
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (key == "frame" && item.is_number_unsigned()) {
                frames.push_back(item.get<std::uint64_t>());
            } else {
                event_frames(item, frames);
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            event_frames(item, frames);
        }
    }
}

// Section events at frames the run never published did not happen: say so at the end.
void report_unreached_events(const PipelineSpec& spec, std::optional<std::uint64_t> last) {
    const host::BlockContext context(kRunnerName);
    for (const auto& [key, value] : spec.sections) {
        std::vector<std::uint64_t> frames;
        event_frames(value, frames);
        std::size_t unreached = 0;
        // A start value that any frame lowers; it is printed only when at least one event was
        // counted.
        std::uint64_t first = UINT64_MAX;
        for (const std::uint64_t frame : frames) {
            // Without a last frame every event counts as unreached. With frames 3, 9 and 12 and a
            // last frame of 8, two events are reported, from frame 9 on.
            if (!last || frame > *last) {
                ++unreached;
                first = std::min(first, frame);
            }
        }
        if (unreached != 0) {
            const std::string reached =
                last ? "the last frame was " + std::to_string(*last) : "no frame was published";
            logger(2, "section \"%s\": %zu event%s from frame %" PRIu64 " on never happened (%s)",
                   key.c_str(), unreached, unreached == 1 ? "" : "s", first, reached.c_str());
        }
    }
}

// --check: every leaf as --stats names it, every connection between leaves, then a summary.
void print_check(runtime::Pipeline& pipeline, const std::string& file) {
    // Filled for all leaves before any connection is printed, as an input may come from a leaf
    // further down the list. The key is the port's address, which is what source() of a connected
    // input gives.
    std::map<const OutPortInternal*, std::string> outputs;  // "leaf.port"
    std::vector<std::pair<Block*, Block*>> leaves;          // top-level block, leaf
    for (Block* block : pipeline.blocks()) {
        for (Block* leaf : block->get_blocks()) {
            leaves.emplace_back(block, leaf);
            for (const auto& out : leaf->own_outports()) {
                outputs[out.get()] = pipeline.dispatcher().path(*leaf) + "." + out->get_name();
            }
        }
    }
    std::size_t connections = 0;
    for (const auto& [top, leaf] : leaves) {
        const std::string& path = pipeline.dispatcher().path(*leaf);
        const std::string& type = pipeline.type_of(top->get_name());
        // For a plain block the leaf is the top-level block itself, and its type is shown. A child
        // of a superblock shows the superblock's name and type instead.
        std::cout << "block \"" << path << "\" ("
                  << (leaf == top ? type : "in \"" + top->get_name() + "\", " + type) << ")\n";
    }
    for (const auto& [top, leaf] : leaves) {
        for (const auto& provider : leaf->own_inports()) {
            const InPortInternal& in = provider->get_inport_internal();
            // An unconnected input has a null source, which is not in the map, so it is neither
            // printed nor counted.
            if (const auto from = outputs.find(in.source()); from != outputs.end()) {
                std::cout << "connection " << from->second << " -> "
                          << pipeline.dispatcher().path(*leaf) << "." << in.get_name() << '\n';
                ++connections;
            }
        }
    }
    std::cout << "checked " << file << ": " << leaves.size() << " blocks and " << connections
              << " connections set up; no frame was run\n";
}

// One line per block on standard error, in run order, then the loop as a whole.
void print_stats(const runtime::RunTrace& trace, const std::vector<runtime::BlockStats>& leaves,
                 std::chrono::steady_clock::duration loop) {
    using Ms = std::chrono::duration<double, std::milli>;
    // Wall time measured by run_loop(), waiting included, so a paced run shows small shares. The
    // tiny lower bound keeps the divisions below from dividing by zero.
    const double loop_ms = std::max(Ms(loop).count(), 1e-9);
    const auto totals = trace.block_totals();
    double blocks_ms = 0;
    char line[512];
    for (const auto& leaf : leaves) {
        double total_ms = 0;
        // Times and run counts come from different places and are joined by the leaf's path. A
        // leaf that the trace does not know keeps a total of 0.
        for (const auto& t : totals) {
            if (t.path == leaf.path) {
                total_ms = Ms(t.total).count();
            }
        }
        blocks_ms += total_ms;
        // Milliseconds to microseconds per run: 12 ms over 4 runs is 3000 us. A block that never
        // ran gets 0 instead of a division by zero.
        const double mean_us =
            leaf.runs != 0 ? total_ms * 1000.0 / static_cast<double>(leaf.runs) : 0.0;
        std::snprintf(line, sizeof line,
                      "vistrel-run: stats: block \"%s\": %" PRIu64 " runs, %" PRIu64
                      " exceptions, %.3f ms in all, %.2f us each, %.2f%% of the loop\n",
                      leaf.path.c_str(), leaf.runs, leaf.errors, total_ms, mean_us,
                      100.0 * total_ms / loop_ms);
        std::cerr << line;
    }
    std::snprintf(line, sizeof line,
                  "vistrel-run: stats: the loop ran %.3f ms: blocks %.2f%%, %" PRIu64
                  " bus dispatches %.2f%%, %" PRIu64 " timers %.2f%%\n",
                  loop_ms, 100.0 * blocks_ms / loop_ms, trace.bus_dispatches(),
                  100.0 * Ms(trace.bus_total()).count() / loop_ms, trace.timers(),
                  100.0 * Ms(trace.timer_total()).count() / loop_ms);
    std::cerr << line;
    std::snprintf(line, sizeof line,
                  "vistrel-run: stats: signals dropped (sender not the owner of the service's "
                  "name): %" PRIu64 "\n",
                  Vistrel::host::dropped_signals());
    std::cerr << line;
}

// The run's sections, in the order of their keys, each one's faults named for it.
class Sections {
  public:
    // Made before anything starts, so that each checks its part of the file first.
    Sections(const PipelineSpec& spec, const std::filesystem::path& file) {
        for (const auto& [key, value] : spec.sections) {
            const SectionFactory factory = find_section(key);
            // Any key without a factory is treated as a misspelt top-level key, so the suggestion
            // draws on the runner's own keys as well as the sections'.
            if (factory == nullptr) {
                std::vector<std::string> known = runner_keys();
                const std::vector<std::string> sections_known = section_keys();
                known.insert(known.end(), sections_known.begin(), sections_known.end());
                throw InputError(file.string() + ": unknown top-level key " + quote(key) +
                                 did_you_mean(key, known) +
                                 " (the runner's keys: " + joined(runner_keys()) +
                                 "; sections: " + joined(section_keys()) + ")");
            }
            try {
                // The factory checks the section's value while it builds the section. The key is
                // kept beside it, because later messages need the name.
                sections_.emplace_back(key, factory(value));
            } catch (const std::exception& e) {
                throw InputError(section_text(key, e.what()));
            }
        }
    }

    void before_blocks(RunContext& context) {
        each([&](Section& section) { section.before_blocks(context); });
    }

    // A fault here cannot end the run by throwing through the loop: it is kept, the run is
    // asked to stop, and no section sees a later frame.
    void before_frame(const builtin::FrameTick& tick, RunContext& context) {
        // The first fault is the one kept. Frames that still arrive before the loop stops change
        // nothing.
        if (failure_) {
            return;
        }
        const FrameInfo frame{tick.index, tick.time.seconds, tick.time.microseconds};
        for (auto& [key, section] : sections_) {
            try {
                section->before_frame(frame, context);
            } catch (const std::exception& e) {
                failure_ = "section \"" + key + "\" at frame " + std::to_string(tick.index) + ": " +
                           e.what();
                if (g_pipeline != nullptr) {
                    g_pipeline->request_stop();
                }
                // Leaves the sections after this one without the current frame too.
                return;
            }
        }
    }

    // After the blocks stopped: a fault kept from a frame ends the run.
    void throw_frame_failure() const {
        // Called by run_pipeline() once the pipeline has stopped, where an exception can leave
        // without passing through the loop.
        if (failure_) {
            throw InputError(*failure_);
        }
    }

    void after_run(RunContext& context) {
        each([&](Section& section) { section.after_run(context); });
    }

  private:
    template <typename Hook>
    void each(const Hook& hook) {
        // Stops at the first hook that throws, so the sections after it are not called for this
        // phase.
        for (auto& [key, section] : sections_) {
            try {
                hook(*section);
            } catch (const std::exception& e) {
                throw InputError(section_text(key, e.what()));
            }
        }
    }

    std::vector<std::pair<std::string, std::unique_ptr<Section>>> sections_;
    // Set by before_frame() at most once in a run, and never cleared.
    std::optional<std::string> failure_;
};

void log_bus_address(const BusSetup& bus) {
    // Without a bus there is no connection to name.
    if (bus.bus() == nullptr) {
        return;
    }
    // What a client (busctl --address=...) needs to reach the blocks' API objects.
    const char* unique = nullptr;
    // The result is not tested: when the call fails the pointer stays null, and the log line shows
    // "?" instead.
    sd_bus_get_unique_name(bus.bus()->get_bus(), &unique);
    logger(3, "bus address %s, host connection %s", bus.address().c_str(),
           unique != nullptr ? unique : "?");
}

// The plug-ins the file names, else --plugin, else the default; returns those loaded.
std::vector<std::string> load_plugins(runtime::Registry& registry, const Options& options,
                                      const PipelineSpec& spec, const std::filesystem::path& file) {
    // value_or() looks at whether "plugins" is there and not at whether it has entries: "plugins":
    // [] loads nothing, and neither --plugin nor the default takes its place.
    std::vector<std::string> plugins =
        spec.plugins.value_or(std::vector<std::string>{options.plugin.value_or(default_plugin())});
    if (options.plugin && spec.plugins) {
        const host::BlockContext runner_context(kRunnerName);
        logger(2, "--plugin %s is not used: %s", options.plugin->c_str(),
               spec.plugins->empty() ? "the file's \"plugins\" is empty, so no plug-in is loaded"
                                     : "the file names its own \"plugins\"");
    }
    // Filled only when the default is used, neither the file nor --plugin having named a plug-in.
    const std::string named_by = spec.plugins || options.plugin ? "" : default_plugin_named_by();
    for (const auto& plugin : plugins) {
        // Goes with the directory of the pipeline file, while --list-blocks and --describe pass
        // the current directory.
        load_plugin(registry, plugin, file.parent_path(), named_by);
    }
    return plugins;
}

// Whoever can write to the store chooses the settings loaded: refused before any use.
void check_store() {
    try {
        // run_pipeline() calls this before the sections' first hook and before the first block is
        // made.
        pstore().check();
    } catch (const std::exception& e) {
        throw InputError(e.what());
    }
}

void add_blocks(runtime::Pipeline& pipeline, const runtime::Registry& registry,
                const PipelineSpec& spec, const std::vector<std::string>& plugins,
                const std::filesystem::path& file) {
    bool has_source = false;
    for (std::size_t k = 0; k < spec.blocks.size(); ++k) {
        const BlockSpec& block = spec.blocks[k];
        const std::string where = "blocks[" + std::to_string(k) + "] " + quote(block.name);
        // Tested ahead of add(), so that an unknown type gets a suggestion and the list of known
        // types.
        if (!registry.contains(block.type)) {
            throw InputError(
                where + ": unknown block type " + quote(block.type) +
                did_you_mean(block.type, registry.type_names()) +
                " (known: " + joined(registry.type_names()) + ")" +
                (plugins.empty() ? "; \"plugins\" is empty, so no plug-in is loaded" : ""));
        }
        try {
            pipeline.add(block.type, block.name, block.config);
        } catch (const std::exception& e) {
            throw InputError("block " + quote(block.name) + " (" + block.type + "): " + e.what());
        }
        // Goes by the exact type name: a pipeline driven by a source of another type has to give
        // "duration_ms".
        has_source = has_source || block.type == "FrameSource";
    }
    // Without either, only a stop request could end the loop, so the file is refused before it
    // runs.
    if (!has_source && !spec.duration_ms) {
        throw InputError(file.string() +
                         ": nothing ends the run: add a FrameSource block or \"duration_ms\"");
    }
}

// The file's connections, then a recorder for the recorded outputs.
void wire(runtime::Pipeline& pipeline, const PipelineSpec& spec) {
    // The index in the message is the entry's position in the file's list, counted from 0.
    for (std::size_t k = 0; k < spec.connections.size(); ++k) {
        connect(pipeline, spec.connections[k].from, spec.connections[k].to,
                "connections[" + std::to_string(k) + "]");
    }

    // A copy, because "all" adds to the list while the spec stays const.
    std::vector<PortRef> recorded = spec.record;
    if (spec.record_all) {
        for (Block* block : pipeline.blocks()) {
            // A recorder placed by the file is a consumer of records, so it is not recorded
            // itself.
            if (dynamic_cast<builtin::Recorder*>(block) != nullptr) {
                continue;
            }
            for (const auto& port : block->get_outport_names()) {
                const OutPortInternal* out = block->get_outport(port);
                // Outputs whose datatype has an empty signature are passed over by "all".
                if (out != nullptr && !out->get_datatype().signature().empty()) {
                    recorded.push_back({block->get_name(), port});
                }
            }
        }
    }
    // No recorder is made when nothing is recorded, and the name "record" stays free for the
    // file's own blocks.
    if (recorded.empty()) {
        return;
    }
    // Tested before add(), so that the message points to the "record" key that needs the name.
    if (pipeline.find("record") != nullptr) {
        throw InputError("\"record\": a block named \"record\" exists already");
    }
    pipeline.add("Recorder", "record");
    for (std::size_t k = 0; k < recorded.size(); ++k) {
        const std::string where =
            spec.record_all ? "\"record\": \"all\"" : "record[" + std::to_string(k) + "]";
        // Each recorded output gets an input of its own on the recorder, named by its text();
        // connect() creates it with the output's datatype.
        connect(pipeline, recorded[k], {"record", recorded[k].text()}, where);
    }
}

// Every block set up, what it would be quiet about said, and the graph drawn.
void set_up(runtime::Pipeline& pipeline, const PipelineSpec& spec, const Options& options) {
    try {
        pipeline.setup();
    } catch (const std::exception& e) {
        throw InputError(std::string("setup: ") + e.what());
    }
    // Both reports wait for setup(), since a key read or a trigger chosen there would otherwise be
    // reported wrongly.
    report_unused_keys(spec.blocks);
    report_unconnected_triggers(pipeline);
    if (!options.graph.empty()) {
        try {
            // Also reached with --check, which returns only after set_up(), so both can be given
            // together.
            write_graph(pipeline_dot(pipeline), options.graph, options.graph_format);
        } catch (const std::exception& e) {
            throw InputError(std::string("--graph: ") + e.what());
        }
    }
}

void print_facts(runtime::Pipeline& pipeline) {
    for (Block* block : pipeline.blocks()) {
        const BlockConfiguration& facts = pipeline.facts(block->get_name());
        // Blocks without facts print nothing. These lines go straight to standard output before
        // the pipeline starts, so they come ahead of the records.
        if (!facts.empty()) {
            std::cout << nlohmann::ordered_json{{"block", block->get_name()},
                                                {"facts", to_json(facts)}}
                             .dump()
                      << '\n';
        }
    }
}

// Told of every run only when asked: without it the loop reads no clock for it.
void start_trace(std::optional<runtime::RunTrace>& trace, runtime::Pipeline& pipeline,
                 const Options& options) {
    if (options.trace.empty() && !options.stats) {
        return;
    }
    try {
        // MiB to bytes: 256 << 20 is 268435456. It is widened first, because the largest limit
        // parse_count() lets through, 1048576 MiB, is 2 to the power of 40 bytes and does not fit
        // an int.
        trace.emplace(options.trace, static_cast<std::uint64_t>(options.trace_limit_mib) << 20);
    } catch (const std::exception& e) {
        throw InputError(std::string("--trace: ") + e.what());
    }
    // The loop keeps a pointer into the optional, so the trace must stay in place until
    // finish_trace() takes it away again.
    pipeline.loop().set_tracer(&*trace);
}

void finish_trace(runtime::RunTrace& trace, runtime::Pipeline& pipeline, const Options& options,
                  std::chrono::steady_clock::duration loop_time) {
    // Detached first, so that nothing the loop does later is reported to a finished trace.
    pipeline.loop().set_tracer(nullptr);
    try {
        trace.finish();
    } catch (const std::exception& e) {
        throw InputError(std::string("--trace: ") + e.what());
    }
    if (trace.events_dropped() != 0) {
        std::cerr << "vistrel-run: --trace: " << trace.events_dropped()
                  << " earlier events were dropped; " << options.trace << " holds the last "
                  << options.trace_limit_mib << " MiB of events (--trace-limit sets it)\n";
    }
    if (options.stats) {
        print_stats(trace, pipeline.leaf_stats(), loop_time);
    }
}

// Runs until a frame source, the duration or a stop request ends the run; returns how long.
std::chrono::steady_clock::duration run_loop(runtime::Pipeline& pipeline,
                                             const PipelineSpec& spec) {
    // A steady clock, so a change of the system time during the run does not distort the shares in
    // the statistics.
    const auto began = std::chrono::steady_clock::now();
    if (spec.duration_ms) {
        pipeline.run_for(std::chrono::milliseconds(*spec.duration_ms));
    } else {
        pipeline.run();
    }
    return std::chrono::steady_clock::now() - began;
}

// The exit status of a run that ended: 1 when blocks threw from process(), said once.
int report_errors(runtime::Pipeline& pipeline) {
    // Adds up the exceptions of all leaves and names those that had some: with 3 in a and 2 in b
    // it prints 5 exception(s) from process() (a: 3, b: 2).
    std::uint64_t errors = 0;
    std::string failing;
    for (const auto& stats : pipeline.leaf_stats()) {
        if (stats.errors != 0) {
            errors += stats.errors;
            failing +=
                (failing.empty() ? "" : ", ") + stats.name + ": " + std::to_string(stats.errors);
        }
    }
    if (errors == 0) {
        return 0;
    }
    std::cerr << "vistrel-run: " << errors << " exception(s) from process() (" << failing << ")\n";
    return 1;
}

// Load, build, wire, set up, start, run, stop, report. What a later phase uses is declared
// before it, so it goes after it.
int run_pipeline(const Options& options) {
    // Load: the file, then the sections, which check their part of it before anything starts.
    const std::filesystem::path file(options.pipeline);
    const PipelineSpec spec = load_pipeline(file);
    // The command line wins over the file. With neither, the threshold is left as it is.
    if (options.log_level || spec.log_level) {
        host::set_log_threshold(options.log_level.value_or(spec.log_level.value_or(2)));
    }
    // Declared first so it goes last: the sections' simulators and the blocks use the bus.
    std::optional<BusSetup> bus;
    Sections sections(spec, file);

    // The world around the blocks: the bus, their API objects (served on the run's bus;
    // without one, nowhere), the host's tools, the plug-ins, the store.
    bus.emplace(spec.bus, spec.bus_timeout_ms);
    log_bus_address(*bus);
    const std::shared_ptr<ombrix::API_Registry> api_objects =
        bus->bus() != nullptr ? ombrix::dbus::make_registry(bus->bus()->get_bus())
                              : std::make_shared<ombrix::API_Registry>();
    ombrix::install_global_helper(api_objects, ombrix::ObjectPath(ombrix::dbus::base_path));
    builtin::RunHooks hooks;
    DebugPrinter debug(spec.record_debug, hooks);
    // Hands out pointers to locals of this function through global state, which is why the next
    // line takes them back.
    host::set_tools(InitTools{bus->bus(), &debug});
    // Declared after the bus and the printer, so it runs before they are destroyed, and also when
    // a later step throws.
    const ScopeExit reset_tools([] { host::set_tools(InitTools{}); });
    RunContext context{bus->bus(), bus->address(), &std::cout};

    runtime::Registry registry;
    hooks.out = &std::cout;
    // Left empty when --frames was not given, so that each source keeps its own count.
    hooks.frames_override = options.frames;
    hooks.before_frame = [&](const builtin::FrameTick& tick) {
        // Records that cannot be written end the run (an unpaced loop never waits).
        if (std::cout.bad() && g_pipeline != nullptr) {
            g_pipeline->request_stop();
        }
        sections.before_frame(tick, context);
    };
    builtin::register_builtin_blocks(registry, hooks);
    const std::vector<std::string> plugins = load_plugins(registry, options, spec, file);
    check_store();
    // Runs before add_blocks(), so that what the sections provide is there when the first block is
    // constructed.
    sections.before_blocks(context);

    // Build. The trace is declared before the pipeline, so that it outlives the loop that
    // reports to it.
    std::optional<runtime::RunTrace> trace;
    runtime::Pipeline pipeline(registry, get_tools());
    g_pipeline = &pipeline;
    // Declared after the pipeline, so the pointer is cleared before the pipeline is destroyed, on
    // every way out.
    const ScopeExit unset_pipeline([] { g_pipeline = nullptr; });
    hooks.request_stop = [&pipeline] { pipeline.request_stop(); };
    if (bus->bus() != nullptr) {
        pipeline.attach_bus(*bus->bus());
    }
    runtime::Loop::Watch daemon_watch;
    // The callback resets the watch through this reference, so the variable has to exist before
    // the call. Being declared after the pipeline, it is also gone before the loop it is
    // registered with.
    daemon_watch = bus->watch_daemon(pipeline.loop(), daemon_watch);
    add_blocks(pipeline, registry, spec, plugins, file);

    wire(pipeline, spec);

    set_up(pipeline, spec, options);
    // Everything up to here is what --check tests. It leaves before the facts are printed and
    // before start(), and the scope guards clean up as in a full run.
    if (options.check) {
        print_check(pipeline, file.string());
        return 0;
    }
    print_facts(pipeline);

    // Start. Lines are written when the loop is about to wait, so paced runs stream them.
    // Lines that cannot be written end the run: they would all be lost.
    pipeline.set_before_wait([&hooks, &pipeline] {
        // Writes what the recorders and the DebugPrinter collected since the last wait, then looks
        // at the stream, as a failed write only shows after it.
        builtin::flush_output(hooks);
        if (std::cout.bad()) {
            pipeline.request_stop();
        }
    });
    // Set before start(), so that a stop signal during the start already has a pipeline to reach.
    set_stop_target(&pipeline);
    // For the ways out by exception; a normal end clears the target itself before the pipeline is
    // stopped.
    const ScopeExit untarget([] { set_stop_target(nullptr); });
    start_trace(trace, pipeline, options);
    try {
        pipeline.start();
    } catch (const std::exception& e) {
        // Nothing has run yet, so a failed start is reported as bad input, like a failed setup.
        throw InputError(std::string("start: ") + e.what());
    }

    const auto loop_time = run_loop(pipeline, spec);

    // Stop: no signal aims at the pipeline any more, its last lines are out.
    set_stop_target(nullptr);
    pipeline.stop();
    // Takes the lines collected since the loop last waited, which no further wait would write.
    builtin::flush_output(hooks);
    if (trace) {
        finish_trace(*trace, pipeline, options, loop_time);
    }

    // Report: a section's fault from a frame, events the run never reached, what the
    // sections read back, then the blocks' faults.
    sections.throw_frame_failure();
    // The frame index is empty when no frame was published, and then all the sections' events are
    // reported.
    report_unreached_events(spec, hooks.frame_index);
    sections.after_run(context);
    // The sections can print through the context's stream in after_run(), so the flush follows
    // them and puts their lines ahead of the error summary.
    std::cout.flush();
    return report_errors(pipeline);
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

// Sets up signals and output, then picks one action from the options. Every normal end passes
// through finished(), so a write error counts whatever the action was; every std::exception from
// parsing or running ends as one line on standard error and status 2.
int main(int argc, char** argv) {
    using namespace Vistrel::runner;
    install_stop_signals();
    Vistrel::host::set_log_name("vistrel-run");
    // Declared before `output`, so it runs after it: the timer is not disarmed until the last
    // flush is done.
    const ScopeExit disarm([] { disarm_stop_timer(); });
    OutputScope output;
    // Records that could not be written are a failed run, whatever else it did.
    auto finished = [&output](int status) {
        if (const int error = output.flush_error(); error != 0) {
            std::cerr << "vistrel-run: records could not be written: " << std::strerror(error)
                      << '\n';
            // Raises 0 to 1 and leaves a 1 from report_errors() as it is.
            return std::max(status, 1);
        }
        return status;
    };
    try {
        const Options options = parse_options(argc, argv);
        if (options.help) {
            std::cout << kUsage;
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
        // Lines already printed go out before the error, so they keep their order when both
        // streams end in one place.
        std::cout.flush();
        // One line, even when a block's message ends in a newline of its own.
        std::string message = e.what();
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
            message.pop_back();
        }
        // Line breaks inside the message are folded by one_line() before excerpt() is applied, so
        // a long text from a block does not spread over several lines.
        std::cerr << "vistrel-run: " << excerpt(one_line(message)) << '\n';
        return 2;
    }
}
