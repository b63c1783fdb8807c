// The event loop. Sources live in entries keyed by descriptor, so that several watches may
// share one descriptor (epoll refuses to register the same one twice). Anything removed
// while the loop dispatches is parked and freed at the end of the round, so a handler may
// drop any source, its own included.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "vistrel/log.h"
#include "vistrel/runtime/loop.h"

namespace Vistrel::runtime {

// One descriptor known to epoll, with its own heap address as the epoll tag. Watches on the same
// descriptor share one entry; the stop eventfd and the bus have an entry each, which hold no
// sources and serve only to tell iterate() by kind what woke it.
struct Loop::FdEntry {
    enum class Kind { watch, stop, bus };
    Kind kind = Kind::watch;
    int fd = -1;
    // For watches, the mask epoll was last given: at least the union of the sources' events, and
    // wider after an attempt to narrow it failed.
    std::uint32_t registered = 0;
    // Cleared when the last source goes. The entry may then still be parked, and iterate() reads
    // this to stop walking its sources.
    bool alive = true;
    // Null slots are sources removed during dispatch.
    std::vector<std::unique_ptr<Source>> sources;
};

// Either a descriptor watch (entry set, handler used) or a timer (entry null, on_due used);
// remove() tells them apart by entry alone. The loop owns it, a Watch only points at it.
struct Loop::Source {
    // Cleared first thing in remove(), so a source dropped earlier in a round is not called later
    // in it.
    bool alive = true;
    // Descriptor watches.
    FdEntry* entry = nullptr;
    std::uint32_t events = 0;
    Handler handler;
    // Timers.
    Clock::time_point due{};
    // A timer runs once. A fired one stays in timers_ until its Watch lets go, but no longer
    // shortens the wait.
    bool fired = false;
    std::function<void()> on_due;
};

// Marks a round of dispatch; frees what was removed during it when the last one ends,
// also when a handler throws.
struct Loop::DispatchScope {
    // A count and not a flag, because a handler may run the loop again: only the outermost round
    // may free what the rounds above it still point at.
    explicit DispatchScope(Loop& loop) : loop_(loop) { ++loop_.dispatching_; }
    ~DispatchScope() {
        if (--loop_.dispatching_ == 0) {
            loop_.collect_garbage();
        }
    }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

  private:
    Loop& loop_;
};

namespace {

// Descriptors beyond this many ready at once stay ready in epoll and come with a later wait.
constexpr int kMaxEvents = 64;
// sd_bus_process calls per round before the loop looks at its other sources again.
constexpr int kMaxBusRounds = 64;

// Microseconds on CLOCK_MONOTONIC, the clock of the absolute times that sd_bus_get_timeout()
// gives, so the two compare directly.
std::uint64_t now_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Rounds up: 1500 us gives (1500 + 999) / 1000 = 2 ms. Rounded down, a wait of under a millisecond
// would become 0 and the loop would spin until the time came. Long waits are held at INT_MAX, the
// most epoll_wait can take.
int ceil_ms(std::uint64_t usec) {
    const std::uint64_t ms = (usec + 999u) / 1000u;
    return ms > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// sd-bus speaks in poll() flags, epoll in its own. A result of 0 is still a valid interest: epoll
// reports errors and hang-ups unasked.
std::uint32_t bus_interest(int poll_events) {
    std::uint32_t events = 0;
    if ((poll_events & POLLIN) != 0) {
        events |= EPOLLIN;
    }
    if ((poll_events & POLLOUT) != 0) {
        events |= EPOLLOUT;
    }
    return events;
}

// The tag comes back in each event for this descriptor, so it must stay at its address for as long
// as the descriptor is registered.
void epoll_add(int epoll, int fd, std::uint32_t events, void* tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot watch descriptor " + std::to_string(fd));
    }
}

}  // namespace

Loop::Loop()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    if (!stop_fd_) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    stop_entry_ = std::make_unique<FdEntry>();
    stop_entry_->kind = FdEntry::Kind::stop;
    stop_entry_->fd = stop_fd_.get();
    epoll_add(epoll_.get(), stop_fd_.get(), EPOLLIN, stop_entry_.get());
    // Made once and kept for every bus attached later; attach_bus() fills in the descriptor and
    // registers it.
    bus_entry_ = std::make_unique<FdEntry>();
    bus_entry_->kind = FdEntry::Kind::bus;
}

Loop::~Loop() {
    detach_bus();
}

// The source stays where it is in the loop; the moved-from Watch is left empty and its reset()
// does nothing.
Loop::Watch::Watch(Watch&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), source_(std::exchange(other.source_, nullptr)) {}

Loop::Watch& Loop::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        // The source held until now is removed from its loop before the other is taken over.
        reset();
        loop_ = std::exchange(other.loop_, nullptr);
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

void Loop::Watch::reset() {
    if (loop_ != nullptr) {
        // Both members are emptied before remove() runs, so a second reset() finds nothing to do.
        // The loop must still exist here.
        std::exchange(loop_, nullptr)->remove(std::exchange(source_, nullptr));
    }
}

// Adds a source to the descriptor's entry, making the entry on first use. The source is appended
// only after epoll has accepted the interest, so when this throws, the entry has gained no source.
Loop::Watch Loop::watch_fd(int fd, std::uint32_t events, Handler handler) {
    auto source = std::make_unique<Source>();
    source->events = events;
    source->handler = std::move(handler);
    Source* raw = source.get();
    auto found = entries_.find(fd);
    const bool fresh = found == entries_.end();
    if (fresh) {
        auto entry = std::make_unique<FdEntry>();
        entry->fd = fd;
        entry->registered = events;
        // Registered before it enters the map: a descriptor epoll refuses leaves no entry behind.
        // The entry lives on the heap, so the tag stays valid when the map rehashes.
        epoll_add(epoll_.get(), fd, events, entry.get());
        found = entries_.emplace(fd, std::move(entry)).first;
    }
    FdEntry& entry = *found->second;
    raw->entry = &entry;
    // Widen the interest first, so that a failure leaves the entry as it was. Done also when
    // it is wide enough: a descriptor closed under a live watch and reused is unknown to
    // epoll (ENOENT) and is registered again.
    if (!fresh) {
        epoll_event ev{};
        ev.events = entry.registered | events;
        ev.data.ptr = &entry;
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0 &&
            (errno != ENOENT || epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot watch descriptor " + std::to_string(fd));
        }
        entry.registered |= events;
    }
    entry.sources.push_back(std::move(source));
    return Watch(this, raw);
}

// Timers need no descriptor: wait_timeout() shortens the wait to the nearest one and
// dispatch_timers() runs it. A time already past is due in the next dispatch.
Loop::Watch Loop::add_timer(Clock::time_point due, std::function<void()> handler) {
    auto source = std::make_unique<Source>();
    source->due = due;
    source->on_due = std::move(handler);
    Source* raw = source.get();
    timers_.push_back(std::move(source));
    return Watch(this, raw);
}

// Sets epoll's interest to the union of what the remaining sources want. With one source on
// EPOLLIN (1) and one on EPOLLOUT (4), registered is 5; when the second is removed its slot is
// null, wanted is 1, and epoll is told.
void Loop::update_interest(FdEntry& entry) {
    std::uint32_t wanted = 0;
    for (const auto& s : entry.sources) {
        if (s) {
            wanted |= s->events;
        }
    }
    if (wanted == entry.registered) {
        return;
    }
    epoll_event ev{};
    ev.events = wanted;
    ev.data.ptr = &entry;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, entry.fd, &ev) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot watch descriptor " + std::to_string(entry.fd));
    }
    entry.registered = wanted;
}

// Ends a watch or timer. Outside dispatch it is freed at once and its slot erased; during dispatch
// it is moved to dead_sources_ and leaves a null slot, so that indexes in the running loops keep
// their meaning and a handler that removes itself is not destroyed while it runs.
void Loop::remove(void* opaque) {
    auto* source = static_cast<Source*>(opaque);
    source->alive = false;
    auto park = [this](std::unique_ptr<Source>& slot) {
        if (dispatching_ > 0) {
            dead_sources_.push_back(std::move(slot));
        } else {
            slot.reset();
        }
    };
    if (source->entry == nullptr) {
        auto it = std::find_if(timers_.begin(), timers_.end(),
                               [source](const auto& t) { return t.get() == source; });
        if (it != timers_.end()) {
            park(*it);
            if (dispatching_ == 0) {
                timers_.erase(it);
            }
        }
        return;
    }
    FdEntry& entry = *source->entry;
    auto it = std::find_if(entry.sources.begin(), entry.sources.end(),
                           [source](const auto& s) { return s.get() == source; });
    if (it == entry.sources.end()) {
        return;
    }
    park(*it);
    if (dispatching_ == 0) {
        entry.sources.erase(it);
    }
    // Null slots do not count: an entry whose sources were all removed this round is finished,
    // even though its vector is not empty yet.
    const bool empty = std::none_of(entry.sources.begin(), entry.sources.end(),
                                    [](const auto& s) { return static_cast<bool>(s); });
    if (!empty) {
        try {
            update_interest(entry);
        } catch (const std::system_error&) {
            // Narrowing the interest only saves wake-ups; the handlers filter by events.
        }
        return;
    }
    // The descriptor may be closed already; then epoll has forgotten it by itself.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, entry.fd, nullptr);
    entry.alive = false;
    auto found = entries_.find(entry.fd);
    // Erases only the entry this source belongs to, not another that may have taken the same
    // descriptor number.
    if (found != entries_.end() && found->second.get() == &entry) {
        // Events already fetched in this round may still carry the entry's address, so it is kept
        // until the round ends. It leaves the map at once, so a new watch on the same number gets
        // a fresh entry and its own registration.
        if (dispatching_ > 0) {
            dead_entries_.push_back(std::move(found->second));
        }
        entries_.erase(found);
    }
}

void Loop::collect_garbage() {
    // Null slots are left only by sources parked here: nothing parked, nothing to sweep.
    if (dead_sources_.empty() && dead_entries_.empty()) {
        return;
    }
    dead_sources_.clear();
    dead_entries_.clear();
    // Compacts the vectors now that no round walks them: sources A, null, B become A, B. Entries
    // left with nulls alone are not in the map any more.
    std::erase_if(timers_, [](const auto& t) { return !t; });
    for (auto& [fd, entry] : entries_) {
        std::erase_if(entry->sources, [](const auto& s) { return !s; });
    }
}

// Replaces the bus watched so far; null only detaches. The pointer is borrowed: no reference is
// taken here and detach_bus() gives none back. sd-bus returns failures as negative errno values,
// hence the sign changes.
void Loop::attach_bus(sd_bus* bus) {
    detach_bus();
    if (bus == nullptr) {
        return;
    }
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) {
        throw std::system_error(-fd, std::generic_category(), "sd_bus_get_fd");
    }
    const int events = sd_bus_get_events(bus);
    if (events < 0) {
        throw std::system_error(-events, std::generic_category(), "sd_bus_get_events");
    }
    bus_events_ = bus_interest(events);
    bus_entry_->fd = fd;
    epoll_add(epoll_.get(), fd, bus_events_, bus_entry_.get());
    // Set only once epoll has taken the descriptor, so after a failure bus_ is still null and the
    // other bus methods do nothing.
    bus_ = bus;
    bus_fd_ = fd;
    // Messages may be queued already.
    bus_ready_ = true;
}

void Loop::detach_bus() {
    if (bus_ == nullptr) {
        return;
    }
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, bus_fd_, nullptr);
    bus_ = nullptr;
    bus_fd_ = -1;
    bus_events_ = 0;
    bus_ready_ = false;
    // UINT64_MAX means no deadline; an old one left here would keep shortening the waits of a loop
    // without a bus.
    bus_due_usec_ = UINT64_MAX;
}

// A broken connection does not end the loop: it is logged and detached, and descriptors, timers
// and clients go on. `error` is a positive errno.
void Loop::fail_bus(const char* what, int error) {
    logger(1, "bus connection failed (%s: %s); it is no longer dispatched", what,
           std::strerror(error));
    detach_bus();
}

// Must run before each wait: what sd-bus wants to be woken for, and when, changes as messages are
// queued and calls await replies. Without it, output that could not be sent yet would have no
// EPOLLOUT to wake the loop.
void Loop::prepare_bus() {
    if (bus_ == nullptr) {
        return;
    }
    const int events = sd_bus_get_events(bus_);
    if (events < 0) {
        fail_bus("sd_bus_get_events", -events);
        return;
    }
    const std::uint32_t wanted = bus_interest(events);
    if (wanted != bus_events_) {
        epoll_event ev{};
        ev.events = wanted;
        ev.data.ptr = bus_entry_.get();
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, bus_fd_, &ev) != 0) {
            fail_bus("epoll_ctl", errno);
            return;
        }
        bus_events_ = wanted;
    }
    std::uint64_t due = UINT64_MAX;
    const int r = sd_bus_get_timeout(bus_, &due);
    bus_due_usec_ = r < 0 ? UINT64_MAX : due;
}

void Loop::dispatch_bus() {
    if (bus_ == nullptr) {
        return;
    }
    // A passed deadline counts as readiness, since sd-bus handles timed-out calls inside
    // sd_bus_process() although nothing arrived on the descriptor.
    if (!bus_ready_ && bus_due_usec_ != UINT64_MAX && bus_due_usec_ <= now_usec()) {
        bus_ready_ = true;
    }
    if (!bus_ready_) {
        return;
    }
    // Cleared before processing, so that what sets it during the calls below, such as a handler
    // attaching a bus, is kept for the next round.
    bus_ready_ = false;
    Tracer* const tracer = tracer_;
    const std::uint64_t begin = tracer != nullptr ? Tracer::stamp() : 0;
    unsigned processed = 0;
    // Reports from its destructor, so each way out is covered, an exception from a handler
    // included. It refers to the counter and so sees the final value; a dispatch that processed
    // nothing is not reported.
    struct Report {
        Tracer* tracer;
        std::uint64_t begin;
        const unsigned& processed;
        ~Report() {
            if (tracer != nullptr && processed != 0) {
                tracer->bus_dispatch(begin, Tracer::stamp(), processed);
            }
        }
    } report{tracer, begin, processed};
    // Bounded so that a busy bus cannot starve timers and descriptors. With 100 messages queued
    // and one handled per call, 64 are done in this round; bus_ready_ then makes the next wait 0
    // and the other 36 follow.
    for (int i = 0; i < kMaxBusRounds; ++i) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            fail_bus("sd_bus_process", -r);
            return;
        }
        if (r == 0) {
            return;
        }
        ++processed;
        if (bus_ == nullptr) {  // a handler detached it
            return;
        }
    }
    // More is queued: come back without waiting.
    bus_ready_ = true;
}

void Loop::dispatch_timers() {
    if (timers_.empty()) {
        return;
    }
    // Read once for the whole round: a timer that falls due while these handlers run waits for the
    // next one.
    const Clock::time_point now = Clock::now();
    // Those due, earliest first (in the order they were added when due together). A handler
    // may add timers (they wait for the next round) or remove any: a removed one is parked
    // until the round ends and no longer alive.
    std::vector<Source*> due;
    for (const auto& t : timers_) {
        if (t && t->alive && !t->fired && t->due <= now) {
            due.push_back(t.get());
        }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Source* a, const Source* b) { return a->due < b->due; });
    // When traced, one time stamp between two timers.
    std::uint64_t boundary = 0;
    for (Source* t : due) {
        // Checked again, as an earlier handler may have removed this timer, or run the loop itself
        // and so fired it already.
        if (t->alive && !t->fired) {
            // Set before the call, so that neither a nested round nor an exception from the
            // handler makes it run a second time.
            t->fired = true;
            if (Tracer* const tracer = tracer_) {
                // The end of one timer serves as the begin of the next: three timers take four
                // stamps instead of six.
                const std::uint64_t begin = boundary != 0 ? boundary : Tracer::stamp();
                t->on_due();
                boundary = Tracer::stamp();
                tracer->timer(begin, boundary);
            } else {
                t->on_due();
            }
        }
    }
}

// The epoll_wait timeout in milliseconds: 0 when work is at hand, -1 when nothing limits the wait,
// else the nearest limit. A negative max_wait sets no limit of its own.
int Loop::wait_timeout(std::chrono::milliseconds max_wait, bool pending) {
    if (pending || bus_ready_ || stop_requested()) {
        return 0;
    }
    int timeout =
        max_wait.count() < 0
            ? -1
            : static_cast<int>(std::min<std::chrono::milliseconds::rep>(max_wait.count(), INT_MAX));
    // Takes the smaller, with -1 counting as endless. From a max_wait of 100, a bus deadline in
    // 2500 us gives 3, and a timer due in 7 ms leaves it at 3.
    auto tighten = [&timeout](int ms) {
        if (timeout < 0 || ms < timeout) {
            timeout = ms;
        }
    };
    if (bus_due_usec_ != UINT64_MAX) {
        const std::uint64_t now = now_usec();
        tighten(bus_due_usec_ > now ? ceil_ms(bus_due_usec_ - now) : 0);
    }
    if (!timers_.empty()) {
        const Clock::time_point now = Clock::now();
        for (const auto& t : timers_) {
            if (t && t->alive && !t->fired) {
                // Compared first: the difference overflows for a time far in the past.
                tighten(
                    t->due <= now
                        ? 0
                        : ceil_ms(static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::microseconds>(t->due - now)
                                  .count())));
            }
        }
    }
    return timeout;
}

// Adding a client twice has no effect. The pointer is not owned, so the client must take itself
// off before it is destroyed.
void Loop::add_client(LoopClient* client) {
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) {
        clients_.push_back(client);
    }
}

void Loop::remove_client(LoopClient* client) {
    auto it = std::find(clients_.begin(), clients_.end(), client);
    if (it != clients_.end()) {
        *it = nullptr;
        // During a round the slot stays, as null, because iterate() walks clients_ by index and
        // erasing would make it skip the next client.
        if (dispatching_ == 0) {
            clients_.erase(it);
        }
    }
}

// One round: clients prepare, the bus states its needs, the loop waits, then descriptor handlers,
// bus, timers and the clients' pending work run in that order. An exception from any of them
// leaves the round, and the scope still collects what was parked.
void Loop::iterate(std::chrono::milliseconds max_wait) {
    DispatchScope scope(*this);
    bool pending = false;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i] != nullptr) {
            clients_[i]->prepare();
            // The slot is read again after prepare(), which may have removed the client.
            pending = pending || (clients_[i] != nullptr && clients_[i]->has_pending());
        }
    }
    prepare_bus();

    epoll_event events[kMaxEvents];
    const int timeout = wait_timeout(max_wait, pending);
    // Skipped when the wait cannot block, so a busy loop does not pay for the hook each round.
    if (timeout != 0) {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            if (clients_[i] != nullptr) {
                clients_[i]->before_wait();
            }
        }
    }
    const int n = epoll_wait(epoll_.get(), events, kMaxEvents, timeout);
    // A signal is no failure: n is -1, the event loop below is skipped, and the bus, timers and
    // clients still get their turn.
    if (n < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
        auto* entry = static_cast<FdEntry*>(events[i].data.ptr);
        const std::uint32_t got = events[i].events;
        switch (entry->kind) {
            case FdEntry::Kind::stop: {
                std::uint64_t count = 0;
                // Empties the eventfd, which would otherwise stay readable and wake every later
                // wait. What ends the run is the stop_ flag, not this event.
                [[maybe_unused]] const auto r = ::read(stop_fd_.get(), &count, sizeof count);
                break;
            }
            case FdEntry::Kind::bus:
                // Only noted here; dispatch_bus() does the work once the descriptor handlers are
                // through.
                bus_ready_ = true;
                break;
            case FdEntry::Kind::watch:
                // By index, re-reading the size: handlers may add or remove sources.
                for (std::size_t k = 0; entry->alive && k < entry->sources.size(); ++k) {
                    Source* s = entry->sources[k].get();
                    // Errors and hang-ups go to each live source whatever it asked for, as epoll
                    // reports them unasked and ignoring them would wake the loop over and over.
                    if (s != nullptr && s->alive &&
                        ((s->events & got) != 0 || (got & (EPOLLHUP | EPOLLERR)) != 0)) {
                        s->handler(got);
                    }
                }
                break;
        }
    }
    dispatch_bus();
    dispatch_timers();
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i] != nullptr) {
            clients_[i]->dispatch_pending();
        }
    }
    // Only the outermost round compacts the list; a nested one would shift the indexes of the
    // round that called it.
    if (dispatching_ == 1) {
        std::erase(clients_, nullptr);
    }
}

// The flag is what the run methods test; the write wakes a wait that is already blocking. Its
// result can be ignored: it fails with a full counter only when the descriptor is readable
// already.
void Loop::request_stop() noexcept {
    stop_.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(stop_fd_.get(), &one, sizeof one);
}

namespace {

// Now plus `duration`, held at the ends of the clock instead of overflowing.
Loop::Clock::time_point deadline_after(std::chrono::milliseconds duration) {
    const Loop::Clock::time_point now = Loop::Clock::now();
    if (duration.count() <= 0) {
        return now;
    }
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Loop::Clock::time_point::max() - now);
    // Compared in milliseconds before adding, so std::chrono::milliseconds::max() gives the end of
    // the clock and not a time in the past.
    return duration >= room ? Loop::Clock::time_point::max() : now + duration;
}

}  // namespace

void Loop::run() {
    while (!stop_requested()) {
        iterate();
    }
    // Uses up the request, so the loop can be run again. One made before run() ends it before its
    // first round.
    stop_.store(false, std::memory_order_relaxed);
}

// Returns whether done() held. It is asked before the time is looked at, so a timeout of 0 or less
// still gives true when the condition holds already, but runs no round.
bool Loop::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = deadline_after(timeout);
    while (!done()) {
        if (stop_requested()) {
            stop_.store(false, std::memory_order_relaxed);
            return done();
        }
        // Rounded up, so with 0.4 ms left there is one more round of at most 1 ms; rounded down it
        // would be 0 and end the run early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return done();
        }
        // Returns after any wake-up, not just at the deadline, so the condition is asked after
        // every round and the time left is worked out anew.
        iterate(left);
    }
    return true;
}

// Like run_until() without a condition: a duration of 0 or less runs no round, and a stop request
// ends it early and is used up.
void Loop::run_for(std::chrono::milliseconds duration) {
    const Clock::time_point deadline = deadline_after(duration);
    while (!stop_requested()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        iterate(left);
    }
    stop_.store(false, std::memory_order_relaxed);
}

}  // namespace Vistrel::runtime
