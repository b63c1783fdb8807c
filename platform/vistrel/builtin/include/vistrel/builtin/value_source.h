#pragma once

// ValueSource: feeds records written as JSON into a pipeline, one per frame. Each time
// "trigger_in" gets a frame time it publishes the value for the current frame index on
// "value_out".
//
// Input:  "trigger_in" ("/prefix/well-known.xi/frame_timestamp")
// Output: "value_out" (the configured datatype)
// Configuration:
//   "datatype"  string, required: a well-known datatype id
//   "value"     the record published at every frame, in the JSON form of the record codec
//               (vistrel/record_codec.h): JSON text, or a bool or number as itself
//   "values"    JSON text: an array, element k published at frame k; null publishes nothing
//               at that frame, and nothing is published after the array ends
// Exactly one of "value" and "values" is given. Every value is checked and built when the
// block is constructed. For example (kValueSourceSample):
//   {"datatype": "/prefix/well-known.ff/pt_pair", "values": [[10.5, -3.0], null, [11.0, -2.5]]}

#include <optional>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/record_codec.h"

namespace Vistrel::builtin {

inline constexpr const char* kValueSourceSample =
    R"({"datatype": "/prefix/well-known.ff/pt_pair", "values": [[10.5, -3.0], null, [11.0, -2.5]]})";

// An output holding a record built by the codec. It points at a record owned by the block,
// which keeps it unchanged for its own life.
class RecordOutPort : public OutPortInternal {
  public:
    RecordOutPort(std::string name, Datatype datatype, codec::Layout layout)
        : OutPortInternal(std::move(name), std::move(datatype)), empty_(std::move(layout)) {}

    void set(const codec::Record& record) {
        current_ = &record;
        mark_updated();
    }
    const void* data() const override { return (current_ != nullptr ? *current_ : empty_).data(); }

  private:
    codec::Record empty_;
    const codec::Record* current_ = nullptr;
};

class ValueSource : public Block {
  public:
    ValueSource(std::string name, const BlockConfiguration& config, RunHooks& hooks);

    bool process() override;

  private:
    RunHooks& hooks_;
    bool constant_ = false;
    std::vector<std::optional<codec::Record>> values_;
    InPortInternal* trigger_in_;
    RecordOutPort* value_out_;
};

}  // namespace Vistrel::builtin
