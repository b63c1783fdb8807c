/*
 * Watches a bus through a monitor connection and reduces what one sender put on it to a list of
 * services with their uses. The constructor opens the connection and turns it into a monitor;
 * until_barrier() then pumps it, keeps the chosen sender's messages as plain copies and stops at
 * that sender's marker call. services_of() works on those copies alone and needs no bus. A monitor
 * sees only what is sent after it was set up, so construct it before the watched connection starts
 * its work, and have that connection make the marker call last.
 */
#include "bus_monitor.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

namespace Vistrel::runner {

namespace {

// sd-bus calls return a negative errno on failure, hence the sign flip for strerror; zero and
// positive results both pass.
void check(int r, const char* what) {
    if (r < 0) {
        throw std::runtime_error(std::string("bus monitor: ") + what + ": " + std::strerror(-r));
    }
}

// Header fields a message lacks, such as a signal's destination, come back null and become empty
// strings. Reading the arguments moves the message's read position, so decode a message once.
Sent decode(sd_bus_message* m) {
    Sent sent;
    sd_bus_message_get_type(m, &sent.type);
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    sent.destination = text(sd_bus_message_get_destination(m));
    sent.path = text(sd_bus_message_get_path(m));
    sent.interface = text(sd_bus_message_get_interface(m));
    sent.member = text(sd_bus_message_get_member(m));
    // Two strings are enough for the interface and property name of a Properties.Get. The peek
    // ends the loop at the end of the message or at the first argument of another type, so "su"
    // gives one string.
    for (int k = 0; k < 2; ++k) {
        char type = 0;
        if (sd_bus_message_peek_type(m, &type, nullptr) <= 0 || type != 's') {
            break;
        }
        const char* s = nullptr;
        if (sd_bus_message_read_basic(m, 's', &s) < 0) {
            break;
        }
        // The string read belongs to the message; the copy lets the result outlive it.
        sent.strings.push_back(text(s));
    }
    return sent;
}

// match rule "type='signal',sender='x',interface='y'" into its keys.
std::map<std::string, std::string> match_keys(const std::string& rule) {
    // For "type='signal',sender='x'" the first round finds '=' at 4 and the closing quote at 12,
    // stores the six characters from 6 on, and goes on at 14, past the comma. Malformed text ends
    // the loop and the keys read so far are kept.
    std::map<std::string, std::string> keys;
    std::size_t at = 0;
    while (at < rule.size()) {
        const auto eq = rule.find('=', at);
        if (eq == std::string::npos || eq + 1 >= rule.size() || rule[eq + 1] != '\'') {
            break;
        }
        const auto close = rule.find('\'', eq + 2);
        if (close == std::string::npos) {
            break;
        }
        keys[rule.substr(at, eq - at)] = rule.substr(eq + 2, close - eq - 2);
        at = close + 1;
        if (at < rule.size() && rule[at] == ',') {
            ++at;
        }
    }
    return keys;
}

// Services and their uses stay in the order first seen, and a repeated use is dropped, so a call
// made a hundred times shows once.
void add_use(std::vector<ServiceUse>& services, const std::string& service,
             const std::string& use) {
    for (auto& s : services) {
        if (s.service == service) {
            for (const auto& u : s.uses) {
                if (u == use) {
                    return;
                }
            }
            s.uses.push_back(use);
            return;
        }
    }
    services.push_back({service, {use}});
}

}  // namespace

BusMonitor::BusMonitor(const std::string& address) {
    sd_bus* raw = nullptr;
    check(sd_bus_new(&raw), "sd_bus_new");
    // Owned from here on, so a throw from a later check still releases the connection.
    bus_.reset(raw);
    check(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
    // The connection's settings have to be in place before sd_bus_start(); sd-bus refuses to
    // change them afterwards.
    check(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
    check(sd_bus_set_monitor(raw, 1), "sd_bus_set_monitor");
    // As the host's connection: its call and its close wait 5 s at most, not sd-bus's 25.
    check(sd_bus_set_method_call_timeout(raw, 5'000'000), "sd_bus_set_method_call_timeout");
    check(sd_bus_start(raw), "sd_bus_start");
    sd_bus_message* call = nullptr;
    check(
        sd_bus_message_new_method_call(raw, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor"),
        "BecomeMonitor");
    MessagePtr owned(call);
    // An empty array of match rules asks for every message; the flags argument has to be 0.
    check(sd_bus_message_append(call, "asu", 0, 0u), "BecomeMonitor");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A timeout of 0 means the connection's default, the 5 s set above. The error is freed before
    // the check, which may throw.
    const int r = sd_bus_call(raw, call, 0, &error, nullptr);
    sd_bus_error_free(&error);
    check(r, "BecomeMonitor");
}

// After 3 s, or when the connection fails, the messages kept so far are returned just as if the
// barrier had come.
std::vector<Sent> BusMonitor::until_barrier(const std::string& sender) {
    std::vector<Sent> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        sd_bus_message* raw = nullptr;
        const int r = sd_bus_process(bus_.get(), &raw);
        if (r < 0) {
            break;
        }
        MessagePtr m(raw);
        if (m == nullptr) {
            // A result above 0 without a message means sd-bus did some internal work and may have
            // more, so only 0 waits. The wait ends after 0.1 s at the latest, which keeps the
            // deadline checked on a silent bus.
            if (r == 0) {
                sd_bus_wait(bus_.get(), 100'000);
            }
            continue;
        }
        const char* from = sd_bus_message_get_sender(m.get());
        if (from == nullptr || sender != from) {
            continue;
        }
        Sent sent = decode(m.get());
        // The bus keeps one sender's messages in order, so what it sent before the barrier is
        // already in the list. The barrier itself is left out.
        if (sent.member == "NameHasOwner" && !sent.strings.empty() && sent.strings[0] == kBarrier) {
            return seen;
        }
        seen.push_back(std::move(sent));
    }
    return seen;
}

std::vector<ServiceUse> services_of(const std::vector<Sent>& sent) {
    std::vector<ServiceUse> services;
    for (const Sent& m : sent) {
        if (m.type == SD_BUS_MESSAGE_SIGNAL) {
            add_use(services, "(its own objects)",
                    "emits " + m.interface + "." + m.member + " on " + m.path);
            continue;
        }
        if (m.type != SD_BUS_MESSAGE_METHOD_CALL) {
            continue;
        }
        const std::string first = m.strings.empty() ? "" : m.strings[0];
        if (m.destination == "org.freedesktop.DBus") {
            if (m.member == "AddMatch") {
                // Not const, because operator[] adds a missing key as an empty string; absent and
                // empty then read the same below.
                auto keys = match_keys(first);
                const std::string member = keys["interface"] + "." + keys["member"];
                // Watching a name means matching the bus daemon's own signal with the name as
                // arg0, so the use is filed under that name and not under the daemon.
                if (keys["sender"] == "org.freedesktop.DBus" &&
                    keys["member"] == "NameOwnerChanged" && !keys["arg0"].empty()) {
                    add_use(services, keys["arg0"], "follows its owner");
                } else {
                    add_use(
                        services, keys["sender"].empty() ? "(any sender)" : keys["sender"],
                        "signal " + member + (keys["path"].empty() ? "" : " on " + keys["path"]));
                }
            } else if (m.member == "GetNameOwner" || m.member == "NameHasOwner") {
                add_use(services, first, "looks up its owner");
            } else if (m.member == "RequestName") {
                add_use(services, first, "owns the name");
            }
            continue;
        }
        std::string use = "calls " + m.interface + "." + m.member;
        // A property read becomes "calls org.freedesktop.DBus.Properties.Get" plus the interface
        // and property; GetAll carries one string and stays as it is.
        if (m.interface == "org.freedesktop.DBus.Properties" && m.strings.size() == 2) {
            use += " " + m.strings[0] + "." + m.strings[1];
        }
        add_use(services, m.destination, use + " on " + m.path);
    }
    // The match rules name no sender, but a block that follows a name's owner drops the
    // signals any other connection sends.
    std::string followed;
    // Done after all messages are read, since a name may be followed only after the signal matches
    // were added.
    for (const auto& s : services) {
        for (const auto& u : s.uses) {
            if (u == "follows its owner") {
                followed += (followed.empty() ? "" : " or ") + s.service;
            }
        }
    }
    for (auto& s : services) {
        if (s.service == "(any sender)" && !followed.empty()) {
            s.service = "(sent by the owner of " + followed + ")";
        }
    }
    return services;
}

}  // namespace Vistrel::runner
