#pragma once

// SignalSenderCheck: whether a signal comes from the service it claims to come from.
//
// Any client on a bus may emit a signal with any path and interface, so a signal counts only
// when its sender is the connection that currently owns the service's well-known name. The
// owner is learned once by GetNameOwner and then followed through the bus daemon's
// NameOwnerChanged (subscribed first, so no change between the two is missed); no call is
// made per signal, and a service that restarts on a new connection is followed.
//
// Where the owner cannot be followed (the NameOwnerChanged match cannot be added, or
// GetNameOwner fails for another reason than the name having no owner, a time-out for
// instance), the check accepts every signal, as a match without the check would, and logs
// that once at level 2: a genuine signal is never lost to the check. A later
// NameOwnerChanged, when the match is in place, brings the check back.
//
// Used on the thread that dispatches the bus; follow() blocks for at most the connection's
// method-call time-out. Owns its match slot; the bus must outlive it or stop() must come
// first.

#include <systemd/sd-bus.h>

#include <string>

#include "vistrel/bus.h"

class SignalSenderCheck {
  public:
    explicit SignalSenderCheck(std::string service);
    SignalSenderCheck(const SignalSenderCheck&) = delete;
    SignalSenderCheck& operator=(const SignalSenderCheck&) = delete;

    // Starts following the owner of the name on `bus`; never throws. A second call starts
    // over.
    void follow(sd_bus* bus);
    // Drops the subscription; until the next follow() every signal is accepted (no match
    // that could deliver one is expected then).
    void stop();

    // Whether `signal` counts. One that does not is counted for the host's report and
    // logged at level 4 with its sender, member and the owner expected.
    bool accepts(sd_bus_message* signal) const;

    const std::string& service() const { return service_; }
    // Whether the owner is being followed (false: not following, or fallen back to accepting
    // every signal).
    bool checking() const { return state_ == State::checking; }

  private:
    enum class State { idle, checking, fallback };

    void fall_back(const std::string& reason);
    static int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error* error);

    std::string service_;
    State state_ = State::idle;
    // Unique name of the current owner, "" while the name has none.
    std::string owner_;
    Vistrel::SlotPtr owner_slot_;
};
