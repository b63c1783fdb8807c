#include "run_summary.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "messages.h"
#include "vistrel/host.h"
#include "vistrel/log.h"

namespace Vistrel::runner {

namespace {

using nlohmann::json;

}  // namespace

nlohmann::ordered_json to_json(const BlockConfiguration& config) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    for (const std::string& key : config.keys()) {
        std::visit([&](const auto& v) { result[key] = v; }, *config.find(key));
    }
    return result;
}

// Keys that no block asked for are most often misspelt ("chanel"); the block runs with its
// default, so say so. A copy of a configuration shares its read log, so a key a
// superblock's child read counts for the superblock.
void report_unused_keys(const std::vector<BlockSpec>& blocks) {
    const host::BlockContext context(kRunnerName);
    for (const BlockSpec& block : blocks) {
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
        for (Block* leaf : block->get_blocks()) {
            if (!leaf->own_fdports().empty() || !leaf->own_eventports().empty()) {
                continue;
            }
            std::vector<std::string> unconnected;
            bool runs = false;
            for (const auto& provider : leaf->own_inports()) {
                const InPortInternal& in = provider->get_inport_internal();
                if (in.triggers_run()) {
                    runs = runs || in.source() != nullptr;
                    unconnected.push_back("\"" + in.get_name() + "\"");
                }
            }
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

namespace {

// Every "frame" of a section's events, wherever they are in its value.
void event_frames(const json& value, std::vector<std::uint64_t>& frames) {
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

}  // namespace

// Section events at frames the run never published did not happen: say so at the end.
void report_unreached_events(const PipelineSpec& spec, std::optional<std::uint64_t> last) {
    const host::BlockContext context(kRunnerName);
    for (const auto& [key, value] : spec.sections) {
        std::vector<std::uint64_t> frames;
        event_frames(value, frames);
        std::size_t unreached = 0;
        std::uint64_t first = UINT64_MAX;
        for (const std::uint64_t frame : frames) {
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
        std::cout << "block \"" << path << "\" ("
                  << (leaf == top ? type : "in \"" + top->get_name() + "\", " + type) << ")\n";
    }
    for (const auto& [top, leaf] : leaves) {
        for (const auto& provider : leaf->own_inports()) {
            const InPortInternal& in = provider->get_inport_internal();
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
    const double loop_ms = std::max(Ms(loop).count(), 1e-9);
    const auto totals = trace.block_totals();
    double blocks_ms = 0;
    char line[512];
    for (const auto& leaf : leaves) {
        double total_ms = 0;
        for (const auto& t : totals) {
            if (t.path == leaf.path) {
                total_ms = Ms(t.total).count();
            }
        }
        blocks_ms += total_ms;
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

void print_facts(runtime::Pipeline& pipeline) {
    for (Block* block : pipeline.blocks()) {
        const BlockConfiguration& facts = pipeline.facts(block->get_name());
        if (!facts.empty()) {
            std::cout << nlohmann::ordered_json{{"block", block->get_name()},
                                                {"facts", to_json(facts)}}
                             .dump()
                      << '\n';
        }
    }
}

// The exit status of a run that ended: 1 when blocks threw from process(), said once.
int report_errors(runtime::Pipeline& pipeline) {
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

}  // namespace Vistrel::runner
