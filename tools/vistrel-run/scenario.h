#pragma once

// Sections: parts of a pipeline file that set up the world around the pipeline (simulated
// caches, services on the bus) and read back what the blocks did to it.
//
// A section is named by its key at the top level of the pipeline file. The runner builds
// one for each key in its list of sections (sections.h), from that key's JSON value, then calls,
// all on the runner's one thread:
//   before_blocks()  once, after the bus is up and before any block is constructed;
//   before_frame()   for every frame, before the frame source publishes it (with several
//                    sources, once for each index, before the first to reach it);
//   after_run()      once, after the blocks were stopped and before they are destroyed.
// A section is destroyed after the blocks. Anything it throws (from its factory or a hook)
// ends the run with the exception's message on standard error and exit status 2, so a
// factory should check its JSON value (json_checks.h) and throw naming what is wrong.
//
// To add a section, put one file in tools/vistrel-run/sections/ that defines its factory,
// declare the factory in sections.h, and add it to the list in sections.cpp and the file to
// the runner's sources:
//
//   std::unique_ptr<Section> Vistrel::runner::make_datacache_section(const json& value) {
//       return std::make_unique<DatacacheSection>(value);
//   }

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Vistrel {
class Bus;
}

namespace Vistrel::runner {

struct RunContext {
    // The bus the runner's blocks use, null when the pipeline runs without one.
    Bus* bus = nullptr;
    // Its D-Bus address ("unix:path=..."), empty without a bus or when only a well-known
    // bus name ("session", "system") is known. Simulators connect their own connections to it.
    std::string bus_address;
    // Where after_run() prints what it read back: one JSON object per line, each with a
    // "section" member naming the section.
    std::ostream* out = nullptr;
};

// A frame about to be published: its index (from 0) and its time as the frame source
// stamps it (monotonic clock unless the source is configured otherwise).
struct FrameInfo {
    std::uint64_t index = 0;
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
};

class Section {
  public:
    virtual ~Section() = default;
    virtual void before_blocks(RunContext& context) { (void)context; }
    virtual void before_frame(const FrameInfo& frame, RunContext& context) {
        (void)frame;
        (void)context;
    }
    virtual void after_run(RunContext& context) { (void)context; }
};

// Makes a section from its key's value; throws when the value is not one it takes.
using SectionFactory = std::unique_ptr<Section> (*)(const nlohmann::json& value);

}  // namespace Vistrel::runner
