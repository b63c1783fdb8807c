/*
 * Holds an interface's definitions and the values written to its properties. Callers look a name
 * up and then use its index for value(), set_value() and call_method(). A written value lies over
 * the default without replacing it, so an untouched property can still be told from a written one.
 * Writes are checked for type and range before they are kept, and the defaults are checked on
 * construction.
 */
#include "ombrix/interface.h"

#include <cmath>

namespace ombrix {

char type_of(const Value& value) {
    return std::holds_alternative<bool>(value) ? 'b' : 'd';
}

namespace provider {

// written_ is sized from state_ because the parameter has been moved from by then; state_ must
// therefore be declared before it.
InterfaceImplementationBase::InterfaceImplementationBase(InterfaceState state)
    : state_(std::move(state)), written_(state_.properties.size()) {
    for (const PropertyDefinition& property : state_.properties) {
        if (!property.ranges.empty() && !in_ranges(property, property.default_value)) {
            throw range_error("Property '" + property.name + "': Default value out of range");
        }
    }
}

InterfaceImplementationBase::~InterfaceImplementationBase() = default;

std::optional<std::size_t> InterfaceImplementationBase::find_property(ConstString name) const {
    for (std::size_t i = 0; i < state_.properties.size(); ++i) {
        if (state_.properties[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> InterfaceImplementationBase::find_method(ConstString name) const {
    for (std::size_t i = 0; i < state_.methods.size(); ++i) {
        if (state_.methods[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

const Value& InterfaceImplementationBase::value(std::size_t index) const {
    const std::optional<Value>& written = written_[index];
    return written ? *written : state_.properties[index].default_value;
}

// Bounds are inclusive: with a range of 0 to 1, 1.0 passes and 1.5 does not. Ranges belong on
// double properties, since std::get throws for a bool.
bool InterfaceImplementationBase::in_ranges(const PropertyDefinition& property,
                                            const Value& value) {
    if (type_of(value) != type_of(property.default_value)) {
        return false;
    }
    if (property.ranges.empty()) {
        return true;
    }
    const double d = std::get<double>(value);
    // NaN fails the comparisons below anyway, but an infinity could match a range with an infinite
    // bound.
    if (!std::isfinite(d)) {
        return false;
    }
    for (const Range& range : property.ranges) {
        if (d >= range.min && d <= range.max) {
            return true;
        }
    }
    return false;
}

bool InterfaceImplementationBase::set_value(std::size_t index, const Value& value) {
    const PropertyDefinition& property = state_.properties.at(index);
    if (type_of(value) != type_of(property.default_value)) {
        throw invalid_argument("Property '" + property.name + "' has type '" +
                               type_of(property.default_value) + "'");
    }
    if (!in_ranges(property, value)) {
        throw range_error("Value out of range");
    }
    // Compared before storing. With a default of 0.5, a first write of 0.5 returns false, yet the
    // property counts as written from then on.
    const bool changed = this->value(index) != value;
    written_[index] = value;
    return changed;
}

void InterfaceImplementationBase::call_method(std::size_t index,
                                              std::string_view argument_signature,
                                              const std::shared_ptr<MethodResult>& result) {
    const MethodDefinition& method = state_.methods.at(index);
    if (!argument_signature.empty()) {
        const invalid_argument error("Too many arguments for method");
        result->fail(error.error_name(), error.text());
        return;
    }
    method.invoke(*this, result);
}

}  // namespace provider
}  // namespace ombrix
