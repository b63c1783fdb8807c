// SignalSenderCheck: a signal counts only from the current owner of the service's name (see
// the header).

#include "signal_sender_check.h"

#include <cstring>

#include "vistrel/log.h"

namespace {

constexpr const char* kDaemon = "org.freedesktop.DBus";

}  // namespace

SignalSenderCheck::SignalSenderCheck(std::string service) : service_(std::move(service)) {}

void SignalSenderCheck::follow(sd_bus* bus) {
    // Releases an earlier match and forgets its owner, so two subscriptions never update the same
    // state.
    stop();
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        service_ + "'";
    sd_bus_slot* slot = nullptr;
    // The match keeps `this` as its user data, so the object must stay at its address while the
    // slot lives; the class cannot be copied.
    const int r = sd_bus_add_match(bus, &slot, rule.c_str(), on_name_owner_changed, this);
    if (r < 0) {
        fall_back(std::string("cannot follow its owner changes: ") + std::strerror(-r));
        return;
    }
    owner_slot_.reset(slot);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    const int called = sd_bus_call_method(bus, kDaemon, "/org/freedesktop/DBus", kDaemon,
                                          "GetNameOwner", &error, &raw, "s", service_.c_str());
    // Taking the reply over before the result is tested releases it on every path below.
    Vistrel::MessagePtr reply(raw);
    if (called < 0) {
        const bool no_owner = sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        // Copied, because sd_bus_error_free() releases the message it may point to.
        const std::string text = error.message != nullptr ? error.message : std::strerror(-called);
        sd_bus_error_free(&error);
        if (no_owner) {
            // Nobody speaks for the name yet; NameOwnerChanged tells when someone does.
            owner_.clear();
            // Checking with an empty owner rejects each signal until an owner is announced.
            state_ = State::checking;
        } else {
            // The match stays in place here, unlike after a failed sd_bus_add_match, so a later
            // owner change can still end the fallback.
            fall_back("cannot learn its owner: " + text);
        }
        return;
    }
    const char* owner = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &owner) <= 0 || owner == nullptr) {
        fall_back("cannot read its owner");
        return;
    }
    // `owner` points into the reply, which is released on return, so the string is copied.
    owner_ = owner;
    state_ = State::checking;
}

void SignalSenderCheck::stop() {
    owner_slot_.reset();
    owner_.clear();
    state_ = State::idle;
}

bool SignalSenderCheck::accepts(sd_bus_message* signal) const {
    // Both idle and fallback let the signal through.
    if (state_ != State::checking) {
        return true;
    }
    const char* sender = sd_bus_message_get_sender(signal);
    // The comparison is between unique connection names: with owner ":1.42", a signal from ":1.42"
    // counts and one from ":1.57" does not. An empty owner matches nobody.
    if (sender != nullptr && !owner_.empty() && owner_ == sender) {
        return true;
    }
    // A service emitting from a second connection would otherwise be ignored without a
    // trace; the text is made only when level 4 is kept.
    Vistrel::count_dropped_signal();
    if (Vistrel::log_enabled(4)) {
        const char* interface = sd_bus_message_get_interface(signal);
        const char* member = sd_bus_message_get_member(signal);
        Vistrel::ilog(4) << "Dropped signal " << (interface != nullptr ? interface : "") << '.'
                         << (member != nullptr ? member : "") << " from "
                         << (sender != nullptr ? sender : "(no sender)") << ": not the owner of "
                         << service_ << " (" << (owner_.empty() ? "no owner" : owner_) << ")";
    }
    return false;
}

// Leaves owner_slot_ alone, so that on_name_owner_changed can move the state back to checking.
void SignalSenderCheck::fall_back(const std::string& reason) {
    state_ = State::fallback;
    owner_.clear();
    Vistrel::ilog(2) << "Signals of " << service_ << " are taken from any sender: " << reason;
}

int SignalSenderCheck::on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<SignalSenderCheck*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    // Only the bus daemon's word may change the owner; the same signal from another sender is
    // ignored. Returning 0 lets sd-bus go on to other handlers.
    if (sender == nullptr || std::strcmp(sender, kDaemon) != 0) {
        return 0;
    }
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) > 0 &&
        self->service_ == name) {
        // `new_owner` is "" when the name is given up, which makes accepts() reject signals until
        // the next owner appears. The string belongs to the message and is copied.
        self->owner_ = new_owner;
        // An owner learned here is as good as one from GetNameOwner.
        self->state_ = State::checking;
    }
    return 0;
}
