#pragma once

// What a block type is, found by building one in a sandbox rather than from a table kept
// by hand, so that it stays true as blocks change.
//
// The sandbox is a private bus with the simulated services on it, a bus monitor that sees
// every message the block's connection sends, and the datacache stand-in with devices 0 to
// 7 and no caches. A block is built with the sample configuration its documentation gives
// (host blocks) or an empty one, set up, started, run on
// the loop for a moment and stopped. While it lives the sandbox notes what it did:
//   configuration keys  every key it asked for, with type, default and whether required
//                       (a required key missing from the configuration is filled with a
//                       sample value of its type and the block is built again);
//   datacache           every cache it registered or created (a cache it cannot do
//                       without is created and the block is built again);
//   D-Bus               the services it called, looked up or took signals from, and the
//                       names it owns and signals it emits (its API objects).
// Only what the block does without a real configuration shows: a key read only when
// another has some value is not seen.

#include <memory>
#include <string>
#include <vector>

#include "vistrel/configuration.h"

namespace Vistrel::runtime {
class Registry;
}
namespace Vistrel::codec {
class Layout;
}

namespace Vistrel::runner {

// A record's layout as --describe gives it: "{0: int64, 8: int32}", "float".
std::string layout_text(const codec::Layout& layout);

struct PortDescription {
    std::string kind;  // "in", "out", "fd", "event"
    std::string name;
    std::string datatype;  // in and out only
    std::string note;      // "side input", "readable", the record layout
};

struct CacheUse {
    int channel = 0;
    std::string name;
    std::string access;  // "read", "read in runs", "written"
    bool operator==(const CacheUse&) const = default;
};

struct ServiceUse {
    std::string service;
    std::vector<std::string> uses;  // "calls ...", "signal ...", in the order first seen
};

struct ChildDescription {
    std::string name;
    std::vector<PortDescription> ports;
};

struct Description {
    std::string type;
    std::string origin;   // the plug-in's path, or "host" for the host's own blocks
    std::string problem;  // why it could not be built in the sandbox; empty when it was
    std::string sample;   // the documented configuration it was built from, if any
    bool superblock = false;
    std::vector<ChildDescription> children;
    std::vector<PortDescription> ports;
    std::vector<BlockConfiguration::KeyRead> keys;
    BlockConfiguration facts;  // what setup() returned
    std::vector<CacheUse> caches;
    std::vector<ServiceUse> services;
    // API objects it registered: "path (interface, ...)".
    std::vector<std::string> objects;
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Builds one block of the type and notes what it did, from `sample` (a pipeline file's
    // "config" as JSON text, the one its documentation gives) when there is one. Never
    // throws for what the block does; a block that cannot be built has `problem` set and
    // what was seen until then.
    Description describe(const runtime::Registry& registry, const std::string& type,
                         const std::string& origin, const std::string& sample = "");

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Plain text for one type, as `--describe TYPE` prints it.
std::string describe_text(const Description& description);
// One line per type, as `--describe` prints them all.
std::string summary_line(const Description& description);
// docs/blocks.md.
std::string describe_markdown(const std::vector<Description>& descriptions);

}  // namespace Vistrel::runner
