#pragma once

// An asynchronous D-Bus call from a test's own client connection: sent at once, answered
// whenever the test next processes that connection, so the test can run the server's loop
// in between and look at what happened before the answer.

#include <systemd/sd-bus.h>

#include <chrono>
#include <string>

#include "vistrel/bus.h"

namespace vistrel_test {

struct BusReply {
    BusReply() = default;
    // A moved reply no longer waits: its call is cancelled, so no answer can reach the
    // object it was moved from.
    BusReply(BusReply&& other) noexcept;
    BusReply& operator=(BusReply&& other) noexcept;

    bool done = false;
    Vistrel::MessagePtr message;  // the answer, an error reply included
    std::string error_name;       // empty when the answer is not an error
    std::string error_text;
    Vistrel::SlotPtr slot;  // the pending call; dropping it cancels the call
};

// The connection's own method-call time-out, as sd-bus takes a time-out of 0.
inline constexpr std::chrono::microseconds kBusTimeout{0};

// Sends `call` on `bus` and fills `reply` when the answer is processed; the call ends in
// an error reply after `timeout`. Fails the test when the call cannot be sent.
void call_async(sd_bus* bus, sd_bus_message* call, BusReply& reply,
                std::chrono::microseconds timeout = std::chrono::seconds(2));

}  // namespace vistrel_test
