#pragma once

// Connections of the simulators' own to a bus given by its address.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "vistrel/bus.h"

namespace sim {

// Default bound on a simulator's own method calls (sd-bus's own would be 25 s).
inline constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// A started client connection to `address` ("unix:path=..."), whose method calls give up
// after `call_timeout_usec`. Throws std::runtime_error naming the address when it cannot
// connect.
Vistrel::BusPtr connect_bus(const std::string& address,
                            std::uint64_t call_timeout_usec = kCallTimeoutUsec);

// A private bus daemon (PrivateBus) that holds as many descriptors as its limit allows
// cannot accept another connection, and a client would wait for it in vain: for the address
// of such a daemon this throws std::runtime_error at once. Other addresses always pass.
void check_room_for_connection(const std::string& address);

// A private bus daemon that has been stopped (SIGSTOP) answers nothing until it runs again:
// for its address this throws std::runtime_error at once, so that a simulator set up after
// the stop does not wait out its calls' time-outs. Other addresses always pass.
void check_daemon_running(const std::string& address);

// Runs a method handler for call `m`. sd-bus is C: an exception it let through would end the
// process, so a failure the handler throws (no descriptor left for a socket pair, no
// memory) becomes the call's error reply instead.
template <class Handler>
int answer_or_fail(sd_bus_message* m, Handler&& handler) noexcept {
    try {
        return handler();
    } catch (const std::system_error& e) {
        return sd_bus_reply_method_errnof(m, e.code().value(), "%s", e.what());
    } catch (const std::exception& e) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "%s", e.what());
    } catch (...) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "The service failed");
    }
}

}  // namespace sim
