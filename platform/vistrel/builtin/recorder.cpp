#include "vistrel/builtin/recorder.h"

#include <charconv>
#include <iostream>
#include <stdexcept>

#include "vistrel/builtin/metadata.h"
#include "vistrel/log.h"

namespace Vistrel::builtin {

namespace {

// Flushed at this size, so a long unpaced run writes in large pieces.
constexpr std::size_t kFlushAt = 64 * 1024;

}  // namespace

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
    hooks_.pending_output.reserve(kFlushAt + 4096);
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
    auto* input = add_inport(std::make_unique<InPortInternal>(port, datatype, true));
    std::string names = ",\"block\":";
    codec::append_json_string(names, source_block);
    names += ",\"port\":";
    codec::append_json_string(names, source_port);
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
bool Recorder::process() {
    std::string& out = hooks_.pending_output;
    for (const auto& input : inputs_) {
        if (!input.port->is_triggered() || input.port->data() == nullptr) {
            continue;
        }
        out += "{\"frame\":";
        if (hooks_.frame_index) {
            char text[24];
            const auto printed = std::to_chars(text, text + sizeof text, *hooks_.frame_index);
            out.append(text, printed.ptr);
        } else {
            out += "null";
        }
        out += input.names;
        const std::size_t value_at = out.size();
        try {
            out += ",\"value\":";
            if (input.layout) {
                codec::append_json(out, *input.layout, input.port->data());
            } else {
                out += metadata_to_json(*static_cast<const frame_metadata*>(input.port->data()))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        } catch (const std::exception& e) {
            out.resize(value_at);
            out += ",\"error\":";
            codec::append_json_string(out, e.what());
            ilog(1) << "cannot read " << input.block << "." << input.port_name << ": " << e.what();
        }
        out += "}\n";
    }
    if (out.size() >= kFlushAt) {
        flush_output(hooks_);
    }
    return true;
}

void Recorder::stop() {
    flush_output(hooks_);
}

}  // namespace Vistrel::builtin
