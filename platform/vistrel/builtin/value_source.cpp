/*
 * Emits configured records on a block's output port, either one constant record or a separate one
 * per frame. The constructor does the checking and conversion: it turns the datatype's signature
 * into a layout, reads exactly one of two settings as JSON and encodes the entries as records.
 * process() then only picks a stored record by frame index, so a value that does not fit the
 * datatype is reported at construction and not during a run.
 */
#include "vistrel/builtin/value_source.h"

#include <stdexcept>
#include <type_traits>
#include <variant>

namespace Vistrel::builtin {

ValueSource::ValueSource(std::string name, const BlockConfiguration& config, RunHooks& hooks)
    : Block(std::move(name), config), hooks_(hooks) {
    const Datatype datatype(config.getString("datatype"));
    codec::Layout layout = [&] {
        try {
            return codec::Layout::of(datatype);
        } catch (const codec::SignatureError& e) {
            throw std::runtime_error(std::string("configuration \"datatype\": ") + e.what());
        }
    }();
    // Equal answers mean that both keys are present or neither is, and both cases are refused.
    if (config.has("value") == config.has("values")) {
        throw std::runtime_error("configuration needs exactly one of \"value\" and \"values\"");
    }
    constant_ = config.has("value");
    const std::string key = constant_ ? "value" : "values";
    // A pipeline file hands arrays and objects over as JSON text but scalars as themselves.
    nlohmann::json given = std::visit(
        [&](const auto& v) -> nlohmann::json {
            // A string setting must itself be JSON text, so a text value needs its own quotes:
            // "abc" with quotes parses, bare abc is refused.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                try {
                    return nlohmann::json::parse(v);
                } catch (const nlohmann::json::parse_error& e) {
                    throw std::runtime_error("configuration \"" + key +
                                             "\" is not JSON: " + e.what());
                }
            } else {
                return v;
            }
        },
        config.values().at(key));
    if (constant_) {
        // Wrapping lets one loop serve both forms: the constant [1,2] becomes [[1,2]], a single
        // record.
        given = nlohmann::json::array({given});
    } else if (!given.is_array()) {
        throw std::runtime_error("configuration \"values\" must be an array");
    }
    for (std::size_t k = 0; k < given.size(); ++k) {
        if (!constant_ && given[k].is_null()) {
            // The empty slot keeps later entries at their frame index. With [5,null,7], frame 0
            // sends 5, frame 1 nothing and frame 2 sends 7.
            values_.emplace_back();
            continue;
        }
        try {
            values_.emplace_back(codec::Record(layout, given[k]));
        } catch (const codec::ValueError& e) {
            throw std::runtime_error("configuration \"" + key + "\"" +
                                     (constant_ ? "" : " element " + std::to_string(k)) + ": " +
                                     e.what());
        }
    }
    trigger_in_ = add_inport(
        std::make_unique<InPortInternal>("trigger_in", Datatype(kFrameTimestampId), true));
    value_out_ =
        add_outport(std::make_unique<RecordOutPort>("value_out", datatype, std::move(layout)));
}

bool ValueSource::process() {
    if (!trigger_in_->is_triggered() || !hooks_.frame_index) {
        return true;
    }
    const std::uint64_t index = constant_ ? 0 : *hooks_.frame_index;
    if (index < values_.size() && values_[index]) {
        value_out_->set(*values_[index]);
    }
    return true;
}

}  // namespace Vistrel::builtin
