// Serves registered objects on a D-Bus connection. The object vtables describe the
// interfaces to sd-bus, which answers Introspectable (and fills PropertiesChanged) from
// them; a message callback on each path, which sd-bus runs before the vtables, takes every
// request on the object's interfaces off the bus and queues it on the object's executor,
// so that execute() answers it on the block's thread.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ombrix/dbus.h"

namespace ombrix::dbus {

namespace {

constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

// Drops one reference, so a MessagePtr has to be given a reference of its own.
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
// Releasing the slot takes its callback or vtable off the bus, so a registration lasts as long as
// its SlotPtr.
struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

bool equal(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Returns string literals, so that the vtables can keep the pointer. The letters must agree with
// what append_value() writes.
const char* signature_of(const Value& value) {
    return std::holds_alternative<bool>(value) ? "b" : "d";
}

int append_value(sd_bus_message* m, const Value& value) {
    if (const bool* b = std::get_if<bool>(&value)) {
        // sd-bus reads a 'b' through a pointer to int, so the address of the smaller bool would
        // make it read past the value.
        const int v = *b ? 1 : 0;
        return sd_bus_message_append_basic(m, 'b', &v);
    }
    const double d = std::get<double>(value);
    return sd_bus_message_append_basic(m, 'd', &d);
}

// Stops at the first failure and hands back its negative errno. The container may then stay open,
// because reply_with() discards a message that could not be filled.
int append_variant(sd_bus_message* m, const Value& value) {
    int r = sd_bus_message_open_container(m, 'v', signature_of(value));
    if (r >= 0) {
        r = append_value(m, value);
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

// A client's call, held until answered. One that is dropped unanswered (its object went
// away) gets an error, so that the client does not wait for its time-out.
class Request {
  public:
    // Takes a reference of its own, because sd-bus drops its reference after the callback returns
    // and the queued work runs later.
    explicit Request(sd_bus_message* m) : message_(sd_bus_message_ref(m)) {}
    ~Request() {
        if (!answered_) {
            sd_bus_reply_method_errorf(message_.get(), SD_BUS_ERROR_UNKNOWN_OBJECT,
                                       "Object was removed");
        }
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    sd_bus_message* get() const { return message_.get(); }

    void error(const char* name, const char* text) {
        // Set before sending, so that a failed send is not followed by a second answer from the
        // destructor.
        answered_ = true;
        sd_bus_reply_method_errorf(message_.get(), name, "%s", text);
    }
    void reply(const MessagePtr& answer) {
        answered_ = true;
        sd_bus_send(nullptr, answer.get(), nullptr);
    }
    // A return built by `fill`; a failure to build it becomes an error reply.
    template <class F>
    void reply_with(F&& fill) {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_return(message_.get(), &raw);
        MessagePtr answer(raw);
        if (r >= 0) {
            r = fill(answer.get());
        }
        // Nothing has been sent yet, so the client gets one error instead of a partial answer.
        if (r < 0) {
            error(SD_BUS_ERROR_FAILED, std::strerror(-r));
            return;
        }
        reply(answer);
    }

  private:
    MessagePtr message_;
    bool answered_ = false;
};

// Handed to a provider method as its way to answer. It shares the Request, so the method may keep
// it and answer after ServedObject::answer() has returned; letting go of it unanswered makes the
// Request send its error.
class MethodReply final : public provider::MethodResult {
  public:
    explicit MethodReply(std::shared_ptr<Request> request) : request_(std::move(request)) {}
    void succeed(const Value& value) override {
        request_->reply_with([&](sd_bus_message* m) { return append_value(m, value); });
    }
    void fail(const char* error_name, const char* text) override {
        request_->error(error_name, text);
    }

  private:
    std::shared_ptr<Request> request_;
};

class Transport;

struct ServedObject;

// One interface as sd-bus sees it. sd-bus keeps raw pointers to this struct (as userdata) and to
// the vtable's array, so neither may move or go before the slot. The slot is declared last and is
// therefore destroyed first.
struct ServedInterface {
    ServedObject* owner;
    provider::InterfaceImplementationBase* implementation;
    std::vector<sd_bus_vtable> vtable;
    SlotPtr slot;
};

// What stands behind one registered object. Transport holds the lasting shared_ptr and queued work
// holds weak ones, so that erasing it there turns waiting requests into errors instead of calls on
// a dead object.
struct ServedObject : std::enable_shared_from_this<ServedObject> {
    sd_bus* bus;
    Object* object;
    SlotPtr filter;
    // Held by pointer, because growth of the vector must not change the addresses given to sd-bus.
    std::vector<std::unique_ptr<ServedInterface>> interfaces;

    bool take(sd_bus_message* m);
    void answer(const std::shared_ptr<Request>& request);
    void answer_get(Request& request);
    void answer_get_all(Request& request);
    void answer_set(Request& request);
};

// Queues the request when it is for one of the object's interfaces.
bool ServedObject::take(sd_bus_message* m) {
    if (sd_bus_message_is_method_call(m, nullptr, nullptr) <= 0) {
        return false;
    }
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    // D-Bus lets a call omit its interface; such a call is left to sd-bus.
    if (interface == nullptr || member == nullptr) {
        return false;
    }
    // Property calls name their target interface in the first argument, not in the header, so that
    // argument decides whether the call is for this object.
    if (equal(interface, properties_interface)) {
        if (!equal(member, "Get") && !equal(member, "Set") && !equal(member, "GetAll")) {
            return false;
        }
        const char* name = nullptr;
        const int r = sd_bus_message_read_basic(m, 's', &name);
        const bool ours = r > 0 && object->find_interface(name) != nullptr;
        // Reading moved the message's cursor. It goes back to the start because answer_get() and
        // its siblings read the arguments again from the first one.
        sd_bus_message_rewind(m, 1);
        if (!ours) {
            return false;
        }
    } else {
        const auto* implementation = object->find_interface(interface);
        if (implementation == nullptr || !implementation->find_method(member)) {
            return false;
        }
    }
    // Shared, because std::function needs a copyable callable and Request cannot be copied.
    auto request = std::make_shared<Request>(m);
    // The weak pointer keeps a queued request from prolonging the registration. If lock() fails,
    // the work ends without an answer, and the Request sends its error when the last reference
    // goes.
    object->executor()->post([served = weak_from_this(), request] {
        if (auto s = served.lock()) {
            s->answer(request);
        }
    });
    return true;
}

// Runs as queued work. take() has already matched the interface and method, and no interface can
// be added once the object has a path, so the results of the lookups are used without a check.
void ServedObject::answer(const std::shared_ptr<Request>& request) {
    sd_bus_message* m = request->get();
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    if (equal(interface, properties_interface)) {
        if (equal(member, "Get")) {
            answer_get(*request);
        } else if (equal(member, "GetAll")) {
            answer_get_all(*request);
        } else {
            // take() lets through Get, GetAll and Set, so what remains here is Set.
            answer_set(*request);
        }
        return;
    }
    auto* implementation = object->find_interface(interface);
    const auto index = implementation->find_method(member);
    implementation->call_method(*index, sd_bus_message_get_signature(m, 1),
                                std::make_shared<MethodReply>(request));
}

// The interface that take() found is found again here, so only the property name can be unknown.
void ServedObject::answer_get(Request& request) {
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(request.get(), "ss", &interface, &property) < 0) {
        request.error(SD_BUS_ERROR_INVALID_ARGS, "Expected an interface and a property name");
        return;
    }
    const auto* implementation = object->find_interface(interface);
    const auto index = implementation->find_property(property);
    if (!index) {
        const std::string text = std::string("Unknown property '") + property + "'";
        request.error(SD_BUS_ERROR_UNKNOWN_PROPERTY, text.c_str());
        return;
    }
    request.reply_with(
        [&](sd_bus_message* m) { return append_variant(m, implementation->value(*index)); });
}

// Builds an a{sv}: for a double property MaskImpact of 0.5, the entry holds the string
// "MaskImpact" and a variant of signature d with 0.5. A property not yet written appears with its
// default.
void ServedObject::answer_get_all(Request& request) {
    const char* interface = nullptr;
    if (sd_bus_message_read(request.get(), "s", &interface) < 0) {
        request.error(SD_BUS_ERROR_INVALID_ARGS, "Expected an interface name");
        return;
    }
    const auto* implementation = object->find_interface(interface);
    request.reply_with([&](sd_bus_message* m) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        const auto& properties = implementation->state().properties;
        for (std::size_t i = 0; r >= 0 && i < properties.size(); ++i) {
            r = sd_bus_message_open_container(m, 'e', "sv");
            if (r >= 0) {
                r = sd_bus_message_append_basic(m, 's', properties[i].name.c_str());
            }
            if (r >= 0) {
                r = append_variant(m, implementation->value(i));
            }
            if (r >= 0) {
                r = sd_bus_message_close_container(m);
            }
        }
        return r < 0 ? r : sd_bus_message_close_container(m);
    });
}

// The checks run in the order name, access, type, range, and the first failure is the one the
// client hears of. The value is stored after they have passed.
void ServedObject::answer_set(Request& request) {
    sd_bus_message* m = request.get();
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) < 0) {
        request.error(SD_BUS_ERROR_INVALID_ARGS, "Expected an interface and a property name");
        return;
    }
    // Copied: the strings point into the message, which the reply below does not keep.
    const std::string interface_name = interface;
    const std::string property_name = property;
    auto* implementation = object->find_interface(interface_name);
    const auto index = implementation->find_property(property_name);
    if (!index) {
        const std::string text = "Unknown property '" + property_name + "'";
        request.error(SD_BUS_ERROR_UNKNOWN_PROPERTY, text.c_str());
        return;
    }
    const provider::PropertyDefinition& definition = implementation->state().properties[*index];
    if (definition.read_only) {
        const std::string text = "Property '" + property_name + "' is read-only";
        request.error(SD_BUS_ERROR_PROPERTY_READ_ONLY, text.c_str());
        return;
    }
    const char* contents = nullptr;
    char type = 0;
    const char* wanted = signature_of(definition.default_value);
    // Compares the variant's signature without entering it. Nothing is converted: an integer 3
    // arrives as 'i' and is refused for a double property.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' ||
        !equal(contents, wanted)) {
        const std::string text =
            "Property '" + property_name + "' takes a value of type '" + wanted + "'";
        request.error(error_names::invalid_argument, text.c_str());
        return;
    }
    Value value;
    int r = sd_bus_message_enter_container(m, 'v', wanted);
    if (r >= 0) {
        if (*wanted == 'b') {
            int b = 0;
            r = sd_bus_message_read_basic(m, 'b', &b);
            value = b != 0;
        } else {
            double d = 0;
            r = sd_bus_message_read_basic(m, 'd', &d);
            value = d;
        }
    }
    if (r < 0) {
        request.error(SD_BUS_ERROR_INVALID_ARGS, "Malformed value");
        return;
    }
    bool changed = false;
    // set_value() reports a value out of range by throwing; caught here, it becomes the client's
    // error reply instead of leaving the executor.
    try {
        changed = implementation->set_value(*index, value);
    } catch (const exception& e) {
        request.error(e.error_name(), e.text());
        return;
    }
    // A successful Set returns an empty message. It is sent before the signal, so the caller's
    // answer goes out first.
    request.reply_with([](sd_bus_message*) { return 0; });
    // Writing the value a property already has sends no signal. sd-bus fetches the new value
    // through get_property(), so set_value() must have run by now; the null ends the list of
    // names.
    if (changed) {
        sd_bus_emit_properties_changed(bus, object->path().str().c_str(), interface_name.c_str(),
                                       property_name.c_str(), nullptr);
    }
}

// 1 tells sd-bus that the call is dealt with; 0 lets it go on to the vtables and its built-in
// interfaces.
int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<ServedObject*>(userdata)->take(m) ? 1 : 0;
}

// Reached only if the message callback let a call through; queues it the same way.
int on_method(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<ServedInterface*>(userdata)->owner->take(m) ? 1 : 0;
}

// Supplies values to sd-bus itself, as for the PropertiesChanged signal. sd-bus has already opened
// the variant in the reply, so the bare value is appended.
int get_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
    const auto* implementation = static_cast<ServedInterface*>(userdata)->implementation;
    const auto index = implementation->find_property(property);
    return index ? append_value(reply, implementation->value(*index)) : -ENOENT;
}

// Without a setter in a writable entry, sd-bus would store the value straight into the userdata
// memory; this one refuses instead.
int refuse_set(sd_bus*, const char*, const char*, const char* property, sd_bus_message*, void*,
               sd_bus_error* error) {
    return sd_bus_error_setf(error, SD_BUS_ERROR_FAILED,
                             "Property '%s' is written only "
                             "through its object",
                             property);
}

// Borrows the name and signature strings of the state, so the implementation must outlive the slot
// made from the vtable. The start and end entries must stay first and last, since sd-bus walks the
// array between them.
std::vector<sd_bus_vtable> make_vtable(const provider::InterfaceState& state) {
    std::vector<sd_bus_vtable> vtable;
    vtable.push_back(SD_BUS_VTABLE_START(0));
    for (const provider::PropertyDefinition& p : state.properties) {
        const char* type = signature_of(p.default_value);
        if (p.read_only) {
            vtable.push_back(SD_BUS_PROPERTY(p.name.c_str(), type, get_property, 0,
                                             SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
        } else {
            vtable.push_back(SD_BUS_WRITABLE_PROPERTY(p.name.c_str(), type, get_property,
                                                      refuse_set, 0,
                                                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE));
        }
    }
    for (const provider::MethodDefinition& method : state.methods) {
        vtable.push_back(
            SD_BUS_METHOD(method.name.c_str(), "", method.result_signature.c_str(), on_method, 0));
    }
    for (const provider::SignalDefinition& signal : state.signals) {
        vtable.push_back(SD_BUS_SIGNAL(signal.name.c_str(), signal.signature.c_str(), 0));
    }
    vtable.push_back(SD_BUS_VTABLE_END);
    return vtable;
}

class Transport final : public RegistryTransport {
  public:
    explicit Transport(sd_bus* bus) : bus_(bus) {}

    // Registers the message callback first, then a vtable per interface. The entry goes into
    // served_ last: if a step throws, the local pointer releases the slots made so far and nothing
    // stays on the bus.
    void object_added(Object& object) override {
        auto served = std::make_shared<ServedObject>();
        served->bus = bus_;
        served->object = &object;
        const char* path = object.path().str().c_str();
        sd_bus_slot* slot = nullptr;
        int r = sd_bus_add_object(bus_, &slot, path, on_message, served.get());
        served->filter.reset(slot);
        fail_on(r, object, "");
        for (const auto& implementation : object.interfaces()) {
            auto interface = std::make_unique<ServedInterface>();
            interface->owner = served.get();
            interface->implementation = implementation.get();
            interface->vtable = make_vtable(implementation->state());
            // Cleared, because a failed call leaves it as it was, and the previous slot would then
            // be owned and released twice.
            slot = nullptr;
            r = sd_bus_add_object_vtable(bus_, &slot, path, implementation->name().c_str(),
                                         interface->vtable.data(), interface.get());
            interface->slot.reset(slot);
            fail_on(r, object, implementation->name());
            served->interfaces.push_back(std::move(interface));
        }
        served_[&object] = std::move(served);
    }

    // Drops the transport's lasting reference. The slots go with it, and work still queued finds
    // its weak pointer expired.
    void object_removed(Object& object) override { served_.erase(&object); }

  private:
    static void fail_on(int r, const Object& object, const std::string& interface) {
        if (r < 0) {
            throw internal_error("Cannot serve " +
                                 (interface.empty() ? std::string("object") : interface) + " at '" +
                                 object.path().str() + "': " + std::strerror(-r));
        }
    }

    // No reference is taken, so the caller must keep the bus alive as long as the transport.
    sd_bus* bus_;
    std::map<Object*, std::shared_ptr<ServedObject>> served_;
};

}  // namespace

std::unique_ptr<RegistryTransport> make_transport(sd_bus* bus) {
    return std::make_unique<Transport>(bus);
}

}  // namespace ombrix::dbus
