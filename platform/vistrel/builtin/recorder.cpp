#include "vistrel/builtin/recorder.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <stdexcept>

#include "vistrel/builtin/metadata.h"
#include "vistrel/host.h"
#include "vistrel/log.h"

namespace Vistrel::builtin {

namespace {

// Flushed at this size, so a long unpaced run writes in large pieces.
constexpr std::size_t kFlushAt = 64 * 1024;
// Ends each input's names, so that a line is written in a few pieces.
constexpr std::string_view kValueKey = ",\"value\":";

}  // namespace

// An input that knows its place among the recorder's, so that the inputs the dispatcher
// lists as set are written in the order they were added.
class Recorder::RecordedInput final : public InPortInternal {
  public:
    RecordedInput(const std::string& name, const Datatype& datatype, std::size_t index)
        : InPortInternal(name, datatype, true), index_(index) {}
    std::size_t index() const { return index_; }

  private:
    std::size_t index_;
};

void OutputBuffer::grow(std::size_t n) {
    const std::size_t capacity = std::max({capacity_ * 2, size_ + n, std::size_t{4096}});
    auto storage = std::make_unique<char[]>(capacity);
    if (size_ != 0) {
        std::memcpy(storage.get(), storage_.get(), size_);
    }
    storage_ = std::move(storage);
    capacity_ = capacity;
}

void flush_output(RunHooks& hooks) {
    std::ostream& out = hooks.out != nullptr ? *hooks.out : std::cout;
    if (!hooks.pending_output.empty()) {
        out.write(hooks.pending_output.data(),
                  static_cast<std::streamsize>(hooks.pending_output.size()));
        hooks.pending_output.clear();
    }
    out.flush();
}

Recorder::Recorder(std::string name, const BlockConfiguration& config, RunHooks& hooks)
    : Block(std::move(name), config), hooks_(hooks) {
    hooks_.pending_output.reserve(kFlushAt + 4096);  // so that steady state never grows it
}

InPortInternal* Recorder::add_input(const std::string& port, const Datatype& datatype,
                                    std::string source_block, std::string source_port) {
    if (get_inport(port) != nullptr) {
        throw std::invalid_argument("recorder \"" + get_name() + "\" already has an input \"" +
                                    port + "\"");
    }
    std::optional<codec::Layout> layout;
    if (datatype.id() != kFrameMetadataId) {
        layout = codec::Layout::of(datatype);
    }
    auto* input = add_inport(std::make_unique<RecordedInput>(port, datatype, inputs_.size()));
    std::string names = ",\"block\":";
    codec::append_json_string(names, source_block);
    names += ",\"port\":";
    codec::append_json_string(names, source_port);
    names += kValueKey;
    inputs_.push_back({input, std::move(layout), std::move(source_block), std::move(source_port),
                       std::move(names)});
    by_name_.emplace(port, input);
    return input;
}

InPortInternal* Recorder::get_inport(std::string_view name) {
    const auto found = by_name_.find(std::string(name));
    return found != by_name_.end() ? found->second : nullptr;
}

// Each line is written straight from the record into the shared buffer, with the text the
// JSON library would give for {"frame", "block", "port", "value"} in that order.
namespace {

// Written in place in the buffer's room. False when the line does not fit or cannot be
// read; the caller writes it the long way, which also reports the error.
bool write_short_line(OutputBuffer& out, const Recorder::Input& input, const char* head,
                      const char* head_end) {
    constexpr std::size_t kRoom = 512;
    const auto head_size = static_cast<std::size_t>(head_end - head);
    if (head_size + input.names.size() + 2 > kRoom) {
        return false;
    }
    char* const line = out.reserve(kRoom);
    char* at = line;
    std::memcpy(at, head, head_size);
    at += head_size;
    std::memcpy(at, input.names.data(), input.names.size());
    at += input.names.size();
    try {
        at = codec::append_json(at, line + kRoom - 2, *input.layout, input.port->data());
    } catch (const std::exception&) {
        return false;
    }
    if (at == nullptr) {
        return false;
    }
    *at++ = '}';
    *at++ = '\n';
    out.commit(at);
    return true;
}

}  // namespace

bool Recorder::process() {
    // The line's head is the same for every record of this run.
    char head[40] = "{\"frame\":";
    char* head_end = head + 9;
    bool head_made = false;
    const auto write = [&](std::size_t k) {
        const Input& input = inputs_[k];
        // Called on the class itself: a recorder's inputs are all plain inputs.
        if (!input.port->InPortInternal::is_triggered() || input.port->data() == nullptr) {
            return;
        }
        if (observer_ != nullptr) {
            observer_->record(k, input.port->data());
        }
        if (!head_made) {
            head_made = true;
            if (hooks_.frame_index) {
                head_end = std::to_chars(head_end, head + sizeof head, *hooks_.frame_index).ptr;
            } else {
                head_end = std::copy_n("null", 4, head_end);
            }
        }
        write_line(input, head, head_end);
    };
    if (const std::vector<InPortInternal*>* set = host::inputs_set_this_run()) {
        // Only what was set, in the order the inputs were added.
        set_.clear();
        for (const InPortInternal* input : *set) {
            set_.push_back(static_cast<const RecordedInput*>(input)->index());
        }
        std::sort(set_.begin(), set_.end());
        set_.erase(std::unique(set_.begin(), set_.end()), set_.end());
        for (const std::size_t k : set_) {
            write(k);
        }
    } else {
        for (std::size_t k = 0; k < inputs_.size(); ++k) {
            write(k);
        }
    }
    OutputBuffer& out = hooks_.pending_output;
    if (out.size() >= kFlushAt) {
        flush_output(hooks_);
    }
    return true;
}

void Recorder::write_line(const Input& input, const char* head, const char* head_end) {
    OutputBuffer& out = hooks_.pending_output;
    // Most lines are short: written in place.
    if (input.layout && write_short_line(out, input, head, head_end)) {
        return;
    }
    // Made in a string kept for it, so that a long line allocates only the first time.
    std::string& line = long_line_;
    line.assign(head, head_end);
    line += input.names;
    try {
        if (input.layout) {
            codec::append_json(line, *input.layout, input.port->data());
        } else {
            line += metadata_to_json(*static_cast<const frame_metadata*>(input.port->data()))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    } catch (const std::exception& e) {
        line.assign(head, head_end);
        line.append(input.names, 0, input.names.size() - kValueKey.size());
        line += ",\"error\":";
        codec::append_json_string(line, e.what());
        ilog(1) << "cannot read " << input.block << "." << input.port_name << ": " << e.what();
    }
    line += "}\n";
    out.append(line);
}

void Recorder::stop() {
    flush_output(hooks_);
}

}  // namespace Vistrel::builtin
