#include "vistrel/builtin/recorder.h"

#include <iostream>
#include <stdexcept>

#include "vistrel/builtin/metadata.h"
#include "vistrel/log.h"

namespace Vistrel::builtin {

Recorder::Recorder(std::string name, const BlockConfiguration& config, RunHooks& hooks)
    : Block(std::move(name), config), hooks_(hooks) {}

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
    inputs_.push_back({input, std::move(layout), std::move(source_block), std::move(source_port)});
    return input;
}

bool Recorder::process() {
    std::ostream& out = hooks_.out != nullptr ? *hooks_.out : std::cout;
    for (const auto& input : inputs_) {
        if (!input.port->is_triggered() || input.port->data() == nullptr) {
            continue;
        }
        nlohmann::ordered_json line;
        line["frame"] = hooks_.frame_index ? nlohmann::ordered_json(*hooks_.frame_index)
                                           : nlohmann::ordered_json();
        line["block"] = input.block;
        line["port"] = input.port_name;
        try {
            line["value"] =
                input.layout
                    ? codec::decode(*input.layout, input.port->data())
                    : metadata_to_json(*static_cast<const frame_metadata*>(input.port->data()));
        } catch (const std::exception& e) {
            line["error"] = e.what();
            ilog(1) << "cannot read " << input.block << "." << input.port_name << ": " << e.what();
        }
        out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    out.flush();
    return true;
}

}  // namespace Vistrel::builtin
