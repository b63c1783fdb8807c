#pragma once

// The run's sections, in the order of their keys, each one's faults named for it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline_file.h"
#include "scenario.h"
#include "vistrel/builtin/blocks.h"

namespace Vistrel::runner {

class Sections {
  public:
    using Named = std::vector<std::pair<std::string, std::unique_ptr<Section>>>;

    // Made before anything starts, so that each checks its part of the file first.
    // `request_stop` asks the run to stop; it is called when a frame's hook faults.
    Sections(const PipelineSpec& spec, const std::filesystem::path& file,
             std::function<void()> request_stop);
    // Sections already made, in the order their hooks are called.
    Sections(Named sections, std::function<void()> request_stop);

    void before_blocks(RunContext& context);

    // A fault here cannot end the run by throwing through the loop: it is kept, the run is
    // asked to stop, and no section sees a later frame. Each index is acted on once, at the
    // first frame source that reaches it.
    void before_frame(const builtin::FrameTick& tick, RunContext& context);

    // After the blocks stopped: a fault kept from a frame ends the run.
    void throw_frame_failure() const;

    void after_run(RunContext& context);

  private:
    template <typename Hook>
    void each(const Hook& hook);

    Named sections_;
    std::function<void()> request_stop_;
    std::optional<std::uint64_t> last_index_;
    std::optional<std::string> failure_;
};

}  // namespace Vistrel::runner
