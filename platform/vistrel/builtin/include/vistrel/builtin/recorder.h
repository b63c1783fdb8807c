#pragma once

// Recorder: writes each record published on an output connected to it as one JSON line,
//   {"frame": 3, "block": "fov", "port": "fov_out", "value": [62.5, 35.0]}
// "frame" is the index of the frame last published (null before the first), "value" the
// record decoded by the signature of its datatype (frame metadata, which has none, as an
// object of its entries). A record that cannot be decoded gives
// an "error" member instead of "value".
//
// The recorder has no inputs of its own: whoever connects an output to it first calls
// add_input(), which makes an input of that output's datatype. No configuration keys.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/builtin/blocks.h"
#include "vistrel/record_codec.h"

namespace Vistrel::builtin {

class Recorder : public Block {
  public:
    struct Input;
    // Told of every record the recorder writes, as it writes it: its input (an index into
    // inputs()) and the record itself, valid only during the call.
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void record(std::size_t input, const void* data) = 0;
    };

    Recorder(std::string name, const BlockConfiguration& config, RunHooks& hooks);

    // Makes the input `port` of that datatype, recorded under the source's block and port
    // names. Throws codec::SignatureError when the datatype cannot be read (no signature,
    // and not frame metadata),
    // std::invalid_argument when the input exists already.
    InPortInternal* add_input(const std::string& port, const Datatype& datatype,
                              std::string source_block, std::string source_port);

    bool process() override;
    void stop() override;
    // By name through an index: a recorder may have an input for every output of a big
    // pipeline.
    InPortInternal* get_inport(std::string_view name) override;

    struct Input {
        InPortInternal* port;
        std::optional<codec::Layout> layout;  // none for frame metadata
        std::string block;
        std::string port_name;
        std::string names;  // ,"block":...,"port":...,"value": as the line has them
    };
    const std::vector<Input>& inputs() const { return inputs_; }
    // Null stops the telling; the observer must outlive the recorder's runs.
    void set_observer(Observer* observer) { observer_ = observer; }

  private:
    class RecordedInput;
    void write_line(const Input& input, const char* head, const char* head_end);

    RunHooks& hooks_;
    std::vector<Input> inputs_;
    // The places of the inputs set for this run (kept, so that steady state allocates nothing).
    std::vector<std::size_t> set_;
    std::unordered_map<std::string, InPortInternal*> by_name_;
    std::string long_line_;
    Observer* observer_ = nullptr;
};

}  // namespace Vistrel::builtin
