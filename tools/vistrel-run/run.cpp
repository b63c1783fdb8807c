#include "run.h"

#include <sys/epoll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph.h"
#include "messages.h"
#include "ombrix/dbus.h"
#include "pipeline_build.h"
#include "pipeline_file.h"
#include "report.h"
#include "run_sections.h"
#include "run_summary.h"
#include "scenario.h"
#include "scope_exit.h"
#include "stop_signals.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/host.h"
#include "vistrel/log.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"

#include "private_bus.h"

namespace Vistrel::runner {

namespace {

using nlohmann::json;

// The bus the file asks for, kept up for the whole run.
class BusSetup {
  public:
    BusSetup(const std::string& choice, int timeout_ms) {
        if (choice == "none") {
            return;
        }
        std::string target = choice;
        if (choice == "private") {
            try {
                daemon_ = std::make_unique<sim::PrivateBus>();
            } catch (const std::exception& e) {
                throw InputError(std::string("cannot start a private bus: ") + e.what());
            }
            target = address_ = daemon_->address();
        } else if (choice == "session") {
            address_ = env_or("DBUS_SESSION_BUS_ADDRESS", "");
        } else if (choice == "system") {
            address_ = env_or("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket");
        } else if (choice.find(':') != std::string::npos) {
            address_ = choice;
        } else {
            throw InputError(
                "\"bus\" must be \"none\", \"session\", \"system\", \"private\" or a "
                "D-Bus address, not \"" +
                choice + "\"");
        }
        try {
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

    Bus* bus() const { return bus_.get(); }

    // A private daemon that dies mid-run is reaped then and its end logged; it would stay a
    // zombie until the runner exits. The watch must go before `loop`.
    runtime::Loop::Watch watch_daemon(runtime::Loop& loop, runtime::Loop::Watch& self) {
        if (daemon_ && daemon_->exit_fd() >= 0) {
            return loop.watch_fd(daemon_->exit_fd(), EPOLLIN, [this, &self](std::uint32_t) {
                const pid_t pid = daemon_->pid();
                const std::optional<int> status = daemon_->reap();
                if (!status) {
                    return;
                }
                // Its descriptor stays readable: the watch ends here.
                self.reset();
                if (WIFSIGNALED(*status)) {
                    logger(2, "the private bus daemon (pid %d) was killed by signal %d", pid,
                           WTERMSIG(*status));
                } else {
                    logger(2, "the private bus daemon (pid %d) exited with status %d", pid,
                           WEXITSTATUS(*status));
                }
            });
        }
        return {};
    }
    const std::string& address() const { return address_; }

  private:
    static std::string env_or(const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        return value != nullptr ? value : fallback;
    }

    std::unique_ptr<sim::PrivateBus> daemon_;
    std::string address_;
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
    builtin::RunHooks& hooks_;
};

runtime::Pipeline* g_pipeline = nullptr;

void log_bus_address(const BusSetup& bus) {
    if (bus.bus() == nullptr) {
        return;
    }
    // What a client (busctl --address=...) needs to reach the blocks' API objects.
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus.bus()->get_bus(), &unique);
    logger(3, "bus address %s, host connection %s", bus.address().c_str(),
           unique != nullptr ? unique : "?");
}

// A block's set-up failure with the block named, and what the bus knows of its cause.
std::string failure_text(const runtime::Pipeline& pipeline, const std::exception& e) {
    std::string text = e.what();
    if (!pipeline.failed_block().empty()) {
        text = "block " + quote(pipeline.failed_block()) + ": " + text;
    }
    if (const std::string trouble = host::bus_trouble(get_tools().bus); !trouble.empty()) {
        text += " (" + trouble + ")";
    }
    return text;
}

// Every block set up, what it would be quiet about said, and the graph drawn.
void set_up(runtime::Pipeline& pipeline, const PipelineSpec& spec, const Options& options) {
    const auto began = std::chrono::steady_clock::now();
    try {
        pipeline.setup();
    } catch (const std::exception& e) {
        throw InputError("setup: " + failure_text(pipeline, e));
    }
    end_if_bus_silent(began, "setup: a bus call");
    report_unused_keys(spec.blocks);
    report_unconnected_triggers(pipeline);
    if (!options.graph.empty()) {
        try {
            write_graph(pipeline_dot(pipeline), options.graph, options.graph_format);
        } catch (const std::exception& e) {
            throw InputError(std::string("--graph: ") + e.what());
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
        trace.emplace(options.trace, static_cast<std::uint64_t>(options.trace_limit_mib) << 20);
    } catch (const std::exception& e) {
        throw InputError(std::string("--trace: ") + e.what());
    }
    pipeline.loop().set_tracer(&*trace);
}

void finish_trace(runtime::RunTrace& trace, runtime::Pipeline& pipeline, const Options& options,
                  std::chrono::steady_clock::duration loop_time) {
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
    const auto began = std::chrono::steady_clock::now();
    if (spec.duration_ms) {
        pipeline.run_for(std::chrono::milliseconds(*spec.duration_ms));
    } else {
        pipeline.run();
    }
    return std::chrono::steady_clock::now() - began;
}

// The blocks' API objects: served on the run's bus, without one nowhere.
std::shared_ptr<ombrix::API_Registry> serve_api_objects(const BusSetup& bus) {
    std::shared_ptr<ombrix::API_Registry> api_objects =
        bus.bus() != nullptr ? ombrix::dbus::make_registry(bus.bus()->get_bus())
                             : std::make_shared<ombrix::API_Registry>();
    ombrix::install_global_helper(api_objects, ombrix::ObjectPath(ombrix::dbus::base_path));
    return api_objects;
}

// What the host's blocks reach of the run: its output, --frames and the sections' frames.
void set_hooks(builtin::RunHooks& hooks, const Options& options, Sections& sections,
               RunContext& context) {
    hooks.out = &std::cout;
    hooks.frames_override = options.frames;
    hooks.before_frame = [&sections, &context](const builtin::FrameTick& tick) {
        // Records that cannot be written end the run (an unpaced loop never waits).
        if (std::cout.bad() && g_pipeline != nullptr) {
            g_pipeline->request_stop();
        }
        sections.before_frame(tick, context);
    };
}

void attach(runtime::Pipeline& pipeline, builtin::RunHooks& hooks, const BusSetup& bus) {
    hooks.request_stop = [&pipeline] { pipeline.request_stop(); };
    if (bus.bus() != nullptr) {
        pipeline.attach_bus(*bus.bus());
    }
}

// Lines are written when the loop is about to wait, so paced runs stream them. Lines that
// cannot be written end the run: they would all be lost.
void stream_output(runtime::Pipeline& pipeline, builtin::RunHooks& hooks) {
    pipeline.set_before_wait([&hooks, &pipeline] {
        builtin::flush_output(hooks);
        if (std::cout.bad()) {
            pipeline.request_stop();
        }
    });
}

void start(std::optional<runtime::RunTrace>& trace, runtime::Pipeline& pipeline,
           const Options& options, std::optional<Report>& report) {
    start_trace(trace, pipeline, options);
    if (report && !options.trace.empty()) {
        report->watch_runs(pipeline, *trace);
    }
    const auto began = std::chrono::steady_clock::now();
    try {
        pipeline.start();
    } catch (const std::exception& e) {
        throw InputError("start: " + failure_text(pipeline, e));
    }
    end_if_bus_silent(began, "start: a bus call");
}

// No signal aims at the pipeline any more, its last lines are out.
void stop(runtime::Pipeline& pipeline, builtin::RunHooks& hooks,
          std::optional<runtime::RunTrace>& trace, const Options& options,
          std::chrono::steady_clock::duration loop_time) {
    set_stop_target(nullptr);
    pipeline.stop();
    builtin::flush_output(hooks);
    if (trace) {
        finish_trace(*trace, pipeline, options, loop_time);
    }
}

// A section's fault from a frame, events the run never reached, what the sections read
// back, then the blocks' faults; returns the exit status.
int report_run(runtime::Pipeline& pipeline, const PipelineSpec& spec,
               const builtin::RunHooks& hooks, Sections& sections, RunContext& context) {
    sections.throw_frame_failure();
    // Records that could not be written ended the run: the events after it did not fail to
    // happen, they were never asked for, and the one line that says why follows.
    if (!std::cout.bad()) {
        report_unreached_events(spec, hooks.frame_index);
    }
    sections.after_run(context);
    std::cout.flush();
    return report_errors(pipeline);
}

}  // namespace

// Load, build, wire, set up, start, run, stop, report. What a later phase uses is declared
// before it, so it goes after it.
int run_pipeline(const Options& options) {
    // Load: the file, then the sections, which check their part of it before anything starts.
    const std::filesystem::path file(options.pipeline);
    const PipelineSpec spec = load_pipeline(file);
    if (options.log_level || spec.log_level) {
        host::set_log_threshold(options.log_level.value_or(spec.log_level.value_or(2)));
    }
    if (options.trace_limit_given && options.trace.empty()) {
        logger(2, "--trace-limit %d is not used: it bounds the --trace file, and none is given",
               options.trace_limit_mib);
    }
    // Declared first so it goes last: the sections' simulators and the blocks use the bus.
    std::optional<BusSetup> bus;
    Sections sections(spec, file, [] {
        if (g_pipeline != nullptr) {
            g_pipeline->request_stop();
        }
    });

    // The world around the blocks: the bus, their API objects (served on the run's bus;
    // without one, nowhere), the host's tools, the plug-ins, the store.
    bus.emplace(spec.bus, spec.bus_timeout_ms);
    log_bus_address(*bus);
    const std::shared_ptr<ombrix::API_Registry> api_objects = serve_api_objects(*bus);
    builtin::RunHooks hooks;
    DebugPrinter debug(spec.record_debug, hooks);
    host::set_tools(InitTools{bus->bus(), &debug});
    const ScopeExit reset_tools([] { host::set_tools(InitTools{}); });
    std::optional<Report> report;
    if (!options.report.empty()) {
        report.emplace(options.report, hooks, options.pipeline);
    }
    RunContext context{bus->bus(), bus->address(), report ? &report->tee(std::cout) : &std::cout};

    runtime::Registry registry;
    set_hooks(hooks, options, sections, context);
    builtin::register_builtin_blocks(registry, hooks);
    const std::vector<std::string> plugins = load_plugins(registry, options, spec, file);
    check_store();
    sections.before_blocks(context);

    // Build. The trace is declared before the pipeline, so that it outlives the loop that
    // reports to it.
    std::optional<runtime::RunTrace> trace;
    runtime::Pipeline pipeline(registry, get_tools());
    g_pipeline = &pipeline;
    const ScopeExit unset_pipeline([] { g_pipeline = nullptr; });
    attach(pipeline, hooks, *bus);
    runtime::Loop::Watch daemon_watch;
    daemon_watch = bus->watch_daemon(pipeline.loop(), daemon_watch);
    add_blocks(pipeline, registry, spec, plugins, file);
    report_unusable_entries();

    wire(pipeline, spec);

    set_up(pipeline, spec, options);
    if (options.check) {
        print_check(pipeline, file.string());
        return 0;
    }
    print_facts(pipeline);
    if (report) {
        report->watch_recorder(pipeline);
        report->set_up(pipeline);
    }

    // Start.
    stream_output(pipeline, hooks);
    set_stop_target(&pipeline);
    const ScopeExit untarget([] { set_stop_target(nullptr); });
    start(trace, pipeline, options, report);

    const auto loop_time = run_loop(pipeline, spec);

    stop(pipeline, hooks, trace, options, loop_time);
    const int status = report_run(pipeline, spec, hooks, sections, context);
    if (report) {
        report->write(pipeline, trace ? &*trace : nullptr, loop_time);
    }
    return status;
}

}  // namespace Vistrel::runner
