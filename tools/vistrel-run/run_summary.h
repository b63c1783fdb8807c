#pragma once

// What the runner says about a pipeline beside its records: what the blocks would be quiet
// about, the --check listing, the --stats lines, the setup facts and the blocks' faults.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline_file.h"
#include "vistrel/runtime.h"
#include "vistrel/trace.h"

namespace Vistrel::runner {

// Configuration keys no block read, on the log (level 2).
void report_unused_keys(const std::vector<BlockSpec>& blocks);
// Blocks that never run because none of their triggering inputs is connected.
void report_unconnected_triggers(runtime::Pipeline& pipeline);
// Section events at frames after `last`, the last frame published (none: no frame was).
void report_unreached_events(const PipelineSpec& spec, std::optional<std::uint64_t> last);

// --check's listing on standard output; `file` names the pipeline file.
void print_check(runtime::Pipeline& pipeline, const std::string& file);
// --stats on standard error.
void print_stats(const runtime::RunTrace& trace, const std::vector<runtime::BlockStats>& leaves,
                 std::chrono::steady_clock::duration loop);
// One line for every block whose setup() returned facts.
void print_facts(runtime::Pipeline& pipeline);
// A block's facts, in the order the block set them.
nlohmann::ordered_json to_json(const BlockConfiguration& config);
// The exit status of a run that ended: 1 when blocks threw from process(), said once.
int report_errors(runtime::Pipeline& pipeline);

}  // namespace Vistrel::runner
