#pragma once

// Interfaces of API objects: their definition (InterfaceState: name, properties, methods,
// signals) and the implementation base that holds the property values. A property value
// is the value a client wrote explicitly, else the definition's default.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix/exception.h"
#include "ombrix/future.h"

namespace ombrix {

class Object;

// Names handed to the framework: valid for the call only.
using ConstString = std::string_view;

// A property value: D-Bus type "b" or "d".
using Value = std::variant<bool, double>;

// The D-Bus type letter of a value or of a C++ type.
char type_of(const Value& value);
template <class T>
constexpr char type_of() {
    if constexpr (std::is_same_v<T, bool>) {
        return 'b';
    } else {
        static_assert(std::is_same_v<T, double>, "properties and results are bool or double");
        return 'd';
    }
}

namespace provider {

class InterfaceImplementationBase;

// The finite values from min to max, both included (ranges have no step).
struct Range {
    double min;
    double max;
};

struct PropertyDefinition {
    std::string name;
    // Set: the service defines the value; clients only read it.
    bool read_only = false;
    Value default_value = false;
    // For a double: when not empty, every value must lie in one of them.
    std::vector<Range> ranges;
};

// What a generated interface's definition holds per property.
struct BoolProperty {
    bool read_only = false;
    bool default_value = false;
};
struct DoubleProperty {
    bool read_only = false;
    double default_value = 0.0;
    std::vector<Range> ranges;
};

// Where a method's answer goes (the transport's reply, or a test's sink).
class MethodResult {
  public:
    virtual ~MethodResult() = default;
    virtual void succeed(const Value& value) = 0;
    virtual void fail(const char* error_name, const char* text) = 0;
};

// A method without parameters whose result is a T.
template <class T>
using Method = std::function<Future<T>(InterfaceImplementationBase&)>;

struct MethodDefinition {
    std::string name;
    // D-Bus signature of the result ("d").
    std::string result_signature;
    std::function<void(InterfaceImplementationBase&, const std::shared_ptr<MethodResult>&)> invoke;
};

struct SignalDefinition {
    std::string name;
    std::string signature;
};

struct InterfaceState {
    std::string name;
    std::vector<PropertyDefinition> properties;
    std::vector<MethodDefinition> methods;
    std::vector<SignalDefinition> signals;
};

// Runs the method and answers through the result once its future is ready. The future's
// continuation runs on the inline executor; a failed future fails the call.
template <class T>
MethodDefinition make_method(std::string name, Method<T> method);

// Binds a member of the object that owns the interface (internal_get_parent_object).
// The member's value becomes a ready future; an exception it throws, a failed one.
template <class O, class T>
Method<T> bind_member(T (O::*member)());

// Base of the generated interface classes. Holds the definition and the values written
// by clients. Used on the owning block's thread only.
class InterfaceImplementationBase {
  public:
    // Raises range_error ("Property '<name>': Default value out of range") when a
    // property with ranges has a default in none of them.
    explicit InterfaceImplementationBase(InterfaceState state);
    virtual ~InterfaceImplementationBase();
    InterfaceImplementationBase(const InterfaceImplementationBase&) = delete;
    InterfaceImplementationBase& operator=(const InterfaceImplementationBase&) = delete;

    const InterfaceState& state() const { return state_; }
    const std::string& name() const { return state_.name; }

    std::optional<std::size_t> find_property(ConstString name) const;
    std::optional<std::size_t> find_method(ConstString name) const;

    // The written value, else the default.
    const Value& value(std::size_t index) const;
    bool is_written(std::size_t index) const { return written_[index].has_value(); }
    // A write: the type must be the property's (invalid_argument) and the value in its
    // ranges (range_error "Value out of range"). Returns whether the value changed.
    bool set_value(std::size_t index, const Value& value);
    // Whether the value may be written (stored or restored) at all.
    static bool in_ranges(const PropertyDefinition& property, const Value& value);

    // Runs method `index` for a client. `argument_signature` is what the client sent;
    // arguments to a method without parameters fail the call with invalid_argument
    // ("Too many arguments for method").
    void call_method(std::size_t index, std::string_view argument_signature,
                     const std::shared_ptr<MethodResult>& result);

    Object* internal_get_parent_object() const { return parent_; }

  private:
    friend class ombrix::Object;
    void internal_set_parent_object(Object* parent) { parent_ = parent; }

    InterfaceState state_;
    std::vector<std::optional<Value>> written_;
    Object* parent_ = nullptr;
};

template <class T>
MethodDefinition make_method(std::string name, Method<T> method) {
    MethodDefinition definition;
    definition.name = std::move(name);
    definition.result_signature = std::string(1, type_of<T>());
    definition.invoke = [method = std::move(method)](InterfaceImplementationBase& implementation,
                                                     const std::shared_ptr<MethodResult>& result) {
        Future<T> future;
        try {
            future = method(implementation);
        } catch (const exception& e) {
            future = boost::make_exceptional_future<T>(e.capture());
        } catch (...) {
            future = boost::make_exceptional_future<T>(boost::current_exception());
        }
        future.then(the_inline_executor(), [result](Future<T> done) {
            try {
                result->succeed(Value(done.get()));
            } catch (const exception& e) {
                result->fail(e.error_name(), e.text());
            } catch (const std::exception& e) {
                result->fail(error_names::failed, e.what());
            } catch (...) {
                result->fail(error_names::failed, "Unknown exception");
            }
        });
    };
    return definition;
}

template <class O, class T>
Method<T> bind_member(T (O::*member)()) {
    return [member](InterfaceImplementationBase& implementation) -> Future<T> {
        O* owner = dynamic_cast<O*>(implementation.internal_get_parent_object());
        if (owner == nullptr) {
            throw internal_error("Method bound to an object of another type");
        }
        try {
            return boost::make_ready_future<T>((owner->*member)());
        } catch (const exception& e) {
            return boost::make_exceptional_future<T>(e.capture());
        }
    };
}

}  // namespace provider
}  // namespace ombrix
