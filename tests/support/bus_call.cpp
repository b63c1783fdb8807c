/*
 * Sends a D-Bus call without waiting and lets sd-bus fill a BusReply later, through a raw pointer
 * to it, so the reply must stay in place while its call is pending.
 */
#include "bus_call.h"

#include <gtest/gtest.h>

#include <utility>

namespace vistrel_test {

BusReply::BusReply(BusReply&& other) noexcept {
    *this = std::move(other);
}

BusReply& BusReply::operator=(BusReply&& other) noexcept {
    other.slot.reset();
    slot.reset();
    done = other.done;
    message = std::move(other.message);
    error_name = std::move(other.error_name);
    error_text = std::move(other.error_text);
    return *this;
}

void call_async(sd_bus* bus, sd_bus_message* call, BusReply& reply,
                std::chrono::microseconds timeout) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_async(
        bus, &slot, call,
        [](sd_bus_message* answer, void* userdata, sd_bus_error*) {
            auto* out = static_cast<BusReply*>(userdata);
            out->done = true;
            // The handler only borrows the answer, so the reply takes a reference of its own to
            // keep it after the handler returns.
            out->message.reset(sd_bus_message_ref(answer));
            if (const sd_bus_error* e = sd_bus_message_get_error(answer)) {
                out->error_name = e->name;
                out->error_text = e->message != nullptr ? e->message : "";
            }
            return 0;
        },
        &reply, static_cast<std::uint64_t>(timeout.count()));
    EXPECT_GE(r, 0) << "the call could not be sent";
    reply.slot.reset(slot);
    // Writes out what sd-bus may have queued, so the server can see the call before this
    // connection is next processed.
    sd_bus_flush(bus);
}

}  // namespace vistrel_test
