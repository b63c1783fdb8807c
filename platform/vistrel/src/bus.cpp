#include "vistrel/bus.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "vistrel/host.h"

namespace Vistrel {

namespace {

// Bumped on the bus thread, read by the host at the end: relaxed is enough.
std::atomic<std::uint64_t> g_dropped_signals{0};

// sd_bus_error_free() releases what the error holds but not the struct itself, hence the extra
// delete. Shared ownership lets copies of an exception refer to one error.
std::shared_ptr<sd_bus_error> make_error() {
    return std::shared_ptr<sd_bus_error>(new sd_bus_error(SD_BUS_ERROR_NULL), [](sd_bus_error* e) {
        sd_bus_error_free(e);
        delete e;
    });
}

// Frees an sd_bus_error on scope exit.
struct ErrorGuard {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorGuard() { sd_bus_error_free(&error); }
};

// Picks the most specific text there is: the message, then the error name, then the errno text.
// The sign of r does not matter, so -110 and 110 give the same string.
std::string error_text(const sd_bus_error& e, int r) {
    if (e.message != nullptr && *e.message != '\0') {
        return e.message;
    }
    if (e.name != nullptr) {
        return e.name;
    }
    return std::strerror(r < 0 ? -r : r);
}

// An error already filled in by sd-bus is kept, as it says more than r; otherwise one is derived
// from r. The exception takes its own copy, because g is freed while the stack unwinds.
[[noreturn]] void fail(ErrorGuard& g, int r) {
    if (!sd_bus_error_is_set(&g.error)) {
        sd_bus_error_set_errno(&g.error, r);
    }
    throw SDBusError(g.error, error_text(g.error, r));
}

class SdBus : public Bus {
  public:
    SdBus(BusPtr bus, std::uint64_t timeout_usec) : bus_(std::move(bus)), timeout_(timeout_usec) {}

    std::uint64_t timeout_usec() const override { return timeout_; }

    void call_method(const char* destination, const char* path, const char* interface,
                     const char* member, MessagePtr& reply, const char* types, ...) override {
        ErrorGuard g;
        sd_bus_message* raw = nullptr;
        int r =
            sd_bus_message_new_method_call(bus_.get(), &raw, destination, path, interface, member);
        MessagePtr call(raw);
        if (r < 0) {
            fail(g, r);
        }
        if (types != nullptr && *types != '\0') {
            va_list args;
            va_start(args, types);
            r = sd_bus_message_appendv(call.get(), types, args);
            va_end(args);
            if (r < 0) {
                fail(g, r);
            }
        }
        send(call, reply, g, [&] {
            return "calling " + std::string(interface) + "." + member + " on " + destination;
        });
    }

    void get_property(const char* destination, const char* path, const char* interface,
                      const char* property, MessagePtr& reply, const char* type) override {
        ErrorGuard g;
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &raw, destination, path,
                                               "org.freedesktop.DBus.Properties", "Get");
        MessagePtr call(raw);
        if (r < 0 || (r = sd_bus_message_append(call.get(), "ss", interface, property)) < 0) {
            fail(g, r);
        }
        send(call, reply, g, [&] {
            return "getting " + std::string(interface) + "." + property + " from " + destination;
        });
        r = sd_bus_message_enter_container(reply.get(), 'v', type);
        if (r < 0) {
            fail(g, r);
        }
    }

    sd_bus* get_bus() override { return bus_.get(); }

    // What the daemon's silence is known by, in a message's words; empty while it answers.
    std::string trouble() const { return silent_ ? trouble_ : ""; }

    // A call timed out (`what` says where): a service may be slow, or the daemon between
    // may have stopped. Only the daemon's own silence makes every later call (sd-bus's
    // own, such as a match's AddMatch, too) give up at once instead of each waiting out
    // its time-out.
    void check_daemon(const std::string& what) {
        if (silent_) {
            return;
        }
        sd_bus_message* raw = nullptr;
        if (sd_bus_message_new_method_call(bus_.get(), &raw, "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                                           "Ping") < 0) {
            return;
        }
        const MessagePtr ping(raw);
        sd_bus_message* answer = nullptr;
        const int r =
            sd_bus_call(bus_.get(), ping.get(), std::min(timeout_, kPingUsec), nullptr, &answer);
        sd_bus_message_unref(answer);
        if (r == -ETIMEDOUT) {
            silent_ = true;
            trouble_ = what + " timed out after " + std::to_string(timeout_ / 1000) +
                       " ms and the bus daemon does not answer";
            // 0 would mean sd-bus's default of 25 s.
            sd_bus_set_method_call_timeout(bus_.get(), 1);
        }
    }

  private:
    // Waits for the reply, at most the time-out; a failure throws. Once the daemon is known
    // to be silent, a call fails at once until the daemon sends something again.
    template <typename What>
    void send(const MessagePtr& call, MessagePtr& reply, ErrorGuard& g, const What& what) {
        if (silent_ && !daemon_spoke()) {
            fail(g, -ETIMEDOUT);
        }
        sd_bus_message* answer = nullptr;
        const int r = sd_bus_call(bus_.get(), call.get(), timeout_, &g.error, &answer);
        reply.reset(answer);
        if (r == -ETIMEDOUT) {
            const std::string& block = host::current_block_name();
            check_daemon((block.empty() ? "" : "block \"" + block + "\" ") + what());
        }
        if (r < 0) {
            fail(g, r);
        }
    }

    // Anything from the daemon (the late answers, at the least) ends its silence.
    bool daemon_spoke() {
        pollfd p{sd_bus_get_fd(bus_.get()), POLLIN, 0};
        if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) {
            return false;
        }
        silent_ = false;
        sd_bus_set_method_call_timeout(bus_.get(), timeout_);
        return true;
    }

    // A daemon that answers at all answers a ping within this.
    static constexpr std::uint64_t kPingUsec = 500'000;

    BusPtr bus_;
    std::uint64_t timeout_;
    bool silent_ = false;
    std::string trouble_;
};

}  // namespace

int wait_until_ready(sd_bus* bus, std::uint64_t timeout_usec) noexcept {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(timeout_usec);
    for (;;) {
        const int ready = sd_bus_is_ready(bus);
        if (ready != 0) {
            return ready < 0 ? ready : 0;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return -ETIMEDOUT;
        }
        // Before it is ready a connection reads nothing but its authentication and Hello.
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            return processed;
        }
        if (processed == 0) {
            const int waited = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
            if (waited < 0 && waited != -EINTR) {
                return waited;
            }
        }
    }
}

// Tolerates null. An error while flushing ends the loop but not the function, so the bus is closed
// and released in each remaining case.
void flush_close_unref(sd_bus* bus) noexcept {
    if (bus == nullptr) {
        return;
    }
    std::uint64_t bound = 0;
    if (sd_bus_get_method_call_timeout(bus, &bound) < 0) {
        // In microseconds, so five seconds if the bus can't tell its own time-out.
        bound = 5'000'000;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(bound);
    // Only a full socket leaves messages queued (sd-bus writes the rest at once), so the
    // wait is for room to write, never for an answer.
    for (;;) {
        const int events = sd_bus_get_events(bus);
        if (events < 0 || (events & POLLOUT) == 0) {
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        // A positive result means some work was done, so the loop looks at the queue again at
        // once; zero means nothing could be done yet, and it waits for no longer than the time
        // left.
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            break;
        }
        if (processed == 0 && sd_bus_wait(bus, static_cast<std::uint64_t>(left.count())) < 0) {
            break;
        }
    }
    sd_bus_close_unref(bus);
}

SDBusError::SDBusError(const sd_bus_error& error, const std::string& text)
    : std::runtime_error(text), error_(make_error()) {
    // A deep copy, so the exception can outlive the error it was made from.
    sd_bus_error_copy(error_.get(), &error);
}

SDBusError::SDBusError(int errno_value, const std::string& text)
    : std::runtime_error(text), error_(make_error()) {
    sd_bus_error_set_errno(error_.get(), errno_value);
}

namespace host {

std::unique_ptr<Bus> connect_bus(const std::string& address, std::uint64_t timeout_usec) {
    sd_bus* raw = nullptr;
    int r = 0;
    if (address == "system") {
        r = sd_bus_open_system(&raw);
    } else if (address == "session") {
        r = sd_bus_open_user(&raw);
    } else {
        r = sd_bus_new(&raw);
        if (r >= 0) {
            BusPtr guard(raw);
            if ((r = sd_bus_set_address(raw, address.c_str())) >= 0 &&
                (r = sd_bus_set_bus_client(raw, 1)) >= 0 && (r = sd_bus_start(raw)) >= 0) {
                raw = guard.release();
            }
        }
    }
    if (r < 0) {
        throw SDBusError(-r, "Failed to connect to bus '" + address + "': " + std::strerror(-r));
    }
    BusPtr bus(raw);
    // Asynchronous calls (and sd-bus's own, such as a match's AddMatch) wait as long as the
    // synchronous ones, instead of sd-bus's default of 25 s.
    if ((r = sd_bus_set_method_call_timeout(bus.get(), timeout_usec)) < 0) {
        throw SDBusError(-r, "Failed to set the bus time-out: " + std::string(std::strerror(-r)));
    }
    if ((r = wait_until_ready(bus.get(), timeout_usec)) < 0) {
        throw SDBusError(-r, "Failed to connect to bus '" + address + "': " + std::strerror(-r));
    }
    return std::make_unique<SdBus>(std::move(bus), timeout_usec);
}

std::string bus_trouble(const Bus* bus) {
    const auto* own = dynamic_cast<const SdBus*>(bus);
    return own != nullptr ? own->trouble() : "";
}

void check_bus_daemon(Bus* bus, const std::string& what) {
    if (auto* own = dynamic_cast<SdBus*>(bus); own != nullptr) {
        own->check_daemon(what);
    }
}

std::uint64_t dropped_signals() {
    return g_dropped_signals.load(std::memory_order_relaxed);
}

}  // namespace host

void count_dropped_signal() {
    g_dropped_signals.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace Vistrel
