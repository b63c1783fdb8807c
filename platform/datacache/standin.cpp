// The driver model behind the stand-in's descriptors: channels, caches, registrations,
// sequential positions, eventfd readiness, fault injection and the request log. One mutex
// guards all of it; the libc overrides and the control surface both take it.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "datacache_driver/datacache_driver.h"
#include "datacache_standin/control.h"
#include "standin_internal.h"

namespace datacache_standin {
using namespace datacache_driver;
namespace {

struct StoredRecord {
    // Held sequences are consecutive, so the record at ring index i has sequence oldest_sequence()
    // + i. Sequential reads turn a position into an index this way.
    std::uint64_t sequence;
    datacache_driver::timeval time;
    std::vector<unsigned char> bytes;
};

// Held records, oldest first: a ring whose slots are reused, so a full cache takes a new
// record without allocating.
class RecordRing {
  public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // Index 0 is the oldest record. With 4 slots and head_ at 3, index 2 is slot (3 + 2) % 4 = 1.
    // The ring must have slots, or the modulo divides by zero.
    StoredRecord& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const StoredRecord& operator[](std::size_t i) const {
        return slots_[(head_ + i) % slots_.size()];
    }
    const StoredRecord& back() const { return (*this)[count_ - 1]; }
    // The slot of a new newest record; its bytes keep the buffer they had.
    StoredRecord& push_back() {
        // A full ring doubles, through sizes 4, 8, 16. Records move over in age order, so the
        // oldest lands in slot 0 and head_ restarts there. append adds before it evicts, so a
        // cache of capacity 4 briefly holds 5 records and settles on 8 slots.
        if (count_ == slots_.size()) {
            std::vector<StoredRecord> grown(std::max<std::size_t>(4, 2 * slots_.size()));
            for (std::size_t i = 0; i < count_; ++i) {
                grown[i] = std::move((*this)[i]);
            }
            slots_ = std::move(grown);
            head_ = 0;
        }
        ++count_;
        return (*this)[count_ - 1];
    }
    void pop_front() {
        // The slot is left as it is, so its byte buffer is there for a later push_back. The ring
        // must not be empty: count_ is unsigned and would wrap.
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

  private:
    std::vector<StoredRecord> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct Cache {
    std::string name;
    std::uint32_t record_size;
    std::uint32_t capacity;
    RecordRing records;  // oldest first, in write order
    // Also the number of records written to this cache so far, since each append takes one and
    // nothing gives one back.
    std::uint64_t next_sequence = 0;
    // Neighbours in write order whose times go backwards; while none, the records are in
    // time order and a read at a time is a binary search.
    std::size_t inversions = 0;
    // Descriptors with sequential registrations on this cache, and how many each: a write
    // refreshes just these.
    std::map<int, unsigned> sequential_fds;

    // After 10 writes with 4 records held, the oldest held one has sequence 10 - 4 = 6.
    std::uint64_t oldest_sequence() const { return next_sequence - records.size(); }
};

struct Registration {
    int fd;
    // Not owned: the cache belongs to State::caches. Caches are removed just in reset(), which
    // drops the registrations first.
    Cache* cache;
    bool sequential;
    bool any_size;
    std::uint64_t position;  // sequence of the next record a sequential read delivers
};

struct OpenFile {
    int channel;
    bool stale = false;      // the device went away with reset()
    bool signalled = false;  // the eventfd counter is non-zero
    // Its registrations, so that neither a refresh nor a close looks through everyone's.
    std::vector<std::uint32_t> registrations;
};

struct Fault {
    unsigned count = 0;
    int error = 0;
};

// Sizes the fault table, which is indexed by Op, so read_chunk has to stay the last enumerator.
constexpr std::size_t op_count = static_cast<std::size_t>(Op::read_chunk) + 1;

struct State {
    std::mutex mutex;
    std::set<int> channels;
    // The unique_ptr keeps a cache at one address for its whole life, which the raw pointers in
    // registrations rely on.
    std::map<std::pair<int, std::string>, std::unique_ptr<Cache>> caches;
    std::map<std::uint32_t, Registration> registrations;
    std::map<int, OpenFile> files;
    // Ids start at 1, so 0 never names a registration. They are not reused until reset() starts
    // the count again.
    std::uint32_t next_id = 1;
    std::array<Fault, op_count> faults{};
    std::optional<std::pair<std::uint32_t, std::uint32_t>> misreport;
    // A ring of the latest requests: a pipeline running for days must not grow with it.
    std::vector<Request> log;
    std::size_t log_next = 0;  // slot the next request goes to once the ring is full
};

// Never destroyed: descriptors may be closed from destructors that run after static
// destruction began.
State& state() {
    static State* const s = [] {
        auto* created = new State;
        // A child forked while another thread holds the lock would deadlock on its first
        // request; hold the lock across fork instead.
        ::pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
                         [] { state().mutex.unlock(); });
        return created;
    }();
    return *s;
}

// Which low descriptor numbers are the stand-in's, readable without the lock. Calls on other
// descriptors must never wait for it: a sanitizer report raised while the lock is held (a
// driver copy overrunning a caller's buffer) closes descriptors of its own, and so may a
// signal handler.
constexpr int tracked_fds = 65536;
// Starts out all false, being static storage. Changes are made under the state mutex, but reads
// are not, hence atomics with a release store and an acquire load.
std::atomic<bool> ours[tracked_fds];

// A negative number is never ours. One beyond the table cannot be ruled out here, so it counts as
// possible and the locked lookup in State::files decides.
bool maybe_ours(int fd) {
    return fd >= tracked_fds || (fd >= 0 && ours[fd].load(std::memory_order_acquire));
}

void mark(int fd, bool value) {
    if (fd >= 0 && fd < tracked_fds) {
        ours[fd].store(value, std::memory_order_release);
    }
}

// Returns -1 with errno set, the way a failing driver call does.
int fail(int error) {
    errno = error;
    return -1;
}

// Uses up one injected failure, if one is pending for this kind of request. After
// fail_next(Op::read, 2, EIO) the next two calls for read return true with EIO and the third
// returns false.
bool take_fault(State& s, Op op, int& error) {
    Fault& fault = s.faults[static_cast<std::size_t>(op)];
    if (fault.count == 0) {
        return false;
    }
    --fault.count;
    error = fault.error;
    return true;
}

// "/dev/datacache" then a decimal channel as the plug-in writes it: no leading zeros, a minus
// sign for a negative channel.
std::optional<int> parse_device_path(const char* path) {
    static constexpr char prefix[] = "/dev/datacache";
    if (path == nullptr || std::strncmp(path, prefix, sizeof(prefix) - 1) != 0) {
        return std::nullopt;
    }
    const char* p = path + sizeof(prefix) - 1;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    // Accepts "0", "7" and "-3"; turns down an empty number, a lone "-", "07" and "-0". Each
    // channel thus has exactly one spelling.
    if (*p < '0' || *p > '9' || (*p == '0' && (p[1] != '\0' || negative))) {
        return std::nullopt;
    }
    long long value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        value = value * 10 + (*p - '0');
        // Stopping just above INT_MAX + 1 keeps value far from overflowing however many digits
        // follow. 2147483648 itself gets through because it is the magnitude of INT_MIN; without a
        // minus sign the range check after the loop rejects it.
        if (value > static_cast<long long>(INT_MAX) + 1) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > INT_MAX || value < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<std::string> name_of(const char (&field)[DATACACHE_MAX_NAME_LEN]) {
    // The field must hold a NUL within its length and at least one character before it. Searching
    // with memchr keeps an unterminated name from being read past the field.
    const void* end = std::memchr(field, '\0', DATACACHE_MAX_NAME_LEN);
    if (end == nullptr || end == field) {
        return std::nullopt;
    }
    return std::string(field, static_cast<const char*>(end));
}

// A slow reader's position can fall behind the oldest held record, so it is clamped first. With
// position 3, oldest 6 and next_sequence 10 there are 4 unread records, not 7; the overwritten
// ones are skipped.
std::uint64_t unread(const Registration& r) {
    return r.cache->next_sequence - std::max(r.position, r.cache->oldest_sequence());
}

// Keeps the eventfd readable exactly while a sequential registration on it has unread
// records.
void refresh(State& s, int fd) {
    auto file = s.files.find(fd);
    if (file == s.files.end()) {
        return;
    }
    bool want = false;
    for (const std::uint32_t id : file->second.registrations) {
        const auto r = s.registrations.find(id);
        if (r != s.registrations.end() && r->second.sequential && unread(r->second) > 0) {
            want = true;
            break;
        }
    }
    // Writes to the eventfd just when the wanted state changes. The first unread record adds 1 to
    // the counter; later ones find signalled set and add nothing, so a single read brings the
    // counter back to zero.
    if (want && !file->second.signalled) {
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof(one)) == sizeof(one)) {
            file->second.signalled = true;
        }
    } else if (!want && file->second.signalled) {
        std::uint64_t value = 0;
        // EAGAIN when the owner drained it itself: then it is drained too.
        if (::read(fd, &value, sizeof(value)) < 0 && errno != EAGAIN) {
            return;  // still signalled; the next refresh tries again
        }
        file->second.signalled = false;
    }
}

void refresh_readers(State& s, const Cache* cache) {
    for (const auto& [fd, count] : cache->sequential_fds) {
        (void)count;
        refresh(s, fd);
    }
}

bool earlier(const datacache_driver::timeval& a, const datacache_driver::timeval& b) {
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.microseconds < b.microseconds);
}

// The caller holds the mutex and guarantees that data points to at least record_size bytes.
void append(State& s, Cache& cache, const void* data, datacache_driver::timeval time) {
    // Compared before push_back, while back() is still the previous newest record. Equal times do
    // not count as going backwards.
    if (!cache.records.empty() && earlier(time, cache.records.back().time)) {
        ++cache.inversions;
    }
    // The slot may be a reused one with an old record's values in it, so sequence, time and bytes
    // are all set anew.
    StoredRecord& record = cache.records.push_back();
    record.sequence = cache.next_sequence++;
    record.time = time;
    const auto* bytes = static_cast<const unsigned char*>(data);
    record.bytes.assign(bytes, bytes + cache.record_size);
    while (cache.records.size() > cache.capacity) {
        // Evicting the oldest record also removes its pair with the second one, so that pair must
        // leave the count before the pop. Times 5, 3, 4 have one inversion; once 5 is gone, 3, 4
        // have none and index_at can use its binary search again.
        if (cache.records.size() > 1 && earlier(cache.records[1].time, cache.records[0].time)) {
            --cache.inversions;
        }
        cache.records.pop_front();
    }
    // Comes last because the unread count depends on both next_sequence and the oldest record
    // still held.
    refresh_readers(s, &cache);
}

// Caches are keyed by channel and name, so the same name on two channels means two separate
// caches. The pointer is good until reset(), as long as the mutex is held.
Cache* find_cache(State& s, int channel, const std::string& name) {
    auto it = s.caches.find({channel, name});
    return it == s.caches.end() ? nullptr : it->second.get();
}

// The record in effect at a time: the latest time not after it, the later write on a tie.
std::optional<std::size_t> index_at(const Cache& cache, std::int64_t seconds,
                                    std::int64_t microseconds) {
    std::optional<std::size_t> best;
    const auto not_after = [&](const datacache_driver::timeval& t) {
        return t.seconds < seconds || (t.seconds == seconds && t.microseconds <= microseconds);
    };
    if (cache.inversions == 0) {
        // In time order: the first record after the time, and the one before it.
        std::size_t low = 0;
        std::size_t high = cache.records.size();
        // Finds the first record later than the time. For times 10, 20, 20, 30 and a read at 20,
        // low goes from 0 to 3 and then stops, so the result is index 2, the later write of the
        // tie.
        while (low < high) {
            const std::size_t mid = low + (high - low) / 2;
            if (not_after(cache.records[mid].time)) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        // Even the oldest record is later than the time, or the cache is empty; do_read turns this
        // into EAGAIN.
        if (low == 0) {
            return std::nullopt;
        }
        return low - 1;
    }
    const auto later_or_same = [](const datacache_driver::timeval& a,
                                  const datacache_driver::timeval& b) {
        return a.seconds > b.seconds ||
               (a.seconds == b.seconds && a.microseconds >= b.microseconds);
    };
    // Out of order, a later index does not mean a later time, so each record is looked at. For
    // times 10, 30, 20 and a read at 25 the answer is index 2. Comparing with >= lets the later
    // write win a tie.
    for (std::size_t i = 0; i < cache.records.size(); ++i) {
        const auto& t = cache.records[i].time;
        if (not_after(t) && (!best || later_or_same(t, cache.records[*best].time))) {
            best = i;
        }
    }
    return best;
}

Registration* registration_of(State& s, int fd, std::uint32_t cache_id) {
    auto it = s.registrations.find(cache_id);
    // Ids are numbered across all descriptors, so the owner is checked too: an id obtained on one
    // descriptor is unknown on another.
    if (it == s.registrations.end() || it->second.fd != fd) {
        return nullptr;
    }
    return &it->second;
}

int new_registration(State& s, int fd, Cache* cache, bool sequential, bool any_size) {
    // The id is handed back as the ioctl result, an int. An id above INT_MAX would turn negative
    // and look like a failed call.
    if (s.next_id > static_cast<std::uint32_t>(INT_MAX)) {
        return fail(ENOSPC);
    }
    const auto file = s.files.find(fd);
    if (file == s.files.end()) {
        return fail(EBADF);
    }
    const std::uint32_t id = s.next_id++;
    // Reading starts at the oldest record still held, so a new sequential reader also gets what
    // was written before it registered.
    s.registrations.emplace(
        id, Registration{fd, cache, sequential, any_size, cache->oldest_sequence()});
    file->second.registrations.push_back(id);
    if (sequential) {
        // A count and not a flag, because one descriptor may register the same cache several
        // times. try_close takes one off for each registration.
        ++cache->sequential_fds[fd];
        // Makes the descriptor readable at once when the cache already holds records; otherwise a
        // poller would wait for the next write.
        refresh(s, fd);
    }
    return static_cast<int>(id);
}

int do_register(State& s, int fd, const OpenFile& file, datacache_register_req& req) {
    const auto name = name_of(req.name);
    if (!name) {
        return fail(EINVAL);
    }
    Cache* cache = find_cache(s, file.channel, *name);
    if (cache == nullptr) {
        return fail(ENOENT);
    }
    return new_registration(s, fd, cache, req.sequential != 0, req.any_size != 0);
}

int do_get_details(State& s, int fd, datacache_details& details) {
    Registration* r = registration_of(s, fd, details.cache_id);
    if (r == nullptr) {
        return fail(EINVAL);
    }
    // The struct is both request and reply. The id is saved because the memset that clears the
    // reply wipes it too.
    const std::uint32_t id = details.cache_id;
    std::memset(&details, 0, sizeof(details));
    details.cache_id = id;
    // Copies at most one byte less than the field, so the zeroed last byte remains as the
    // terminator.
    std::memcpy(details.name, r->cache->name.data(),
                std::min(r->cache->name.size(), DATACACHE_MAX_NAME_LEN - 1));
    details.capacity = r->cache->capacity;
    details.record_size = r->cache->record_size;
    details.record_count = static_cast<std::uint32_t>(r->cache->records.size());
    details.sequential = r->sequential ? 1 : 0;
    details.any_size = r->any_size ? 1 : 0;
    return 0;
}

int do_create(State& s, int fd, const OpenFile& file, datacache_create_req& req) {
    const auto name = name_of(req.name);
    if (!name || req.record_size == 0 || req.capacity == 0) {
        return fail(EINVAL);
    }
    Cache* cache = find_cache(s, file.channel, *name);
    // Checked before anything is created, so a mismatch changes nothing. With a matching size the
    // existing cache is used, and the capacity in the request has no effect.
    if (cache != nullptr && cache->record_size != req.record_size) {
        return fail(EEXIST);
    }
    if (cache == nullptr) {
        auto created = std::make_unique<Cache>();
        created->name = *name;
        created->record_size = req.record_size;
        created->capacity = req.capacity;
        cache = created.get();
        s.caches.emplace(std::make_pair(file.channel, *name), std::move(created));
    }
    // Creating also registers the caller, and the id returned is the one to pass to later writes.
    // The registration is not sequential, so it never makes the descriptor readable.
    return new_registration(s, fd, cache, false, false);
}

int do_write(State& s, int fd, datacache_write_req& req) {
    Registration* r = registration_of(s, fd, req.cache_id);
    if (r == nullptr) {
        return fail(EINVAL);
    }
    if (req.data == nullptr) {
        return fail(EFAULT);
    }
    append(s, *r->cache, req.data, {req.seconds, req.microseconds});
    return 0;
}

// Each mode picks an index into the ring, and the copying below is shared. No index means there is
// nothing to deliver, which is EAGAIN and not an error in the request.
int do_read(State& s, int fd, datacache_read_req& req) {
    Registration* r = registration_of(s, fd, req.cache_id);
    if (r == nullptr) {
        return fail(EINVAL);
    }
    if (req.data == nullptr) {
        return fail(EFAULT);
    }
    Cache& cache = *r->cache;
    std::optional<std::size_t> index;
    switch (req.mode) {
        case DATACACHE_MODE_NEWEST:
            if (!cache.records.empty()) {
                index = cache.records.size() - 1;
            }
            break;
        case DATACACHE_MODE_AT_TIME:
            index = index_at(cache, req.seconds, req.microseconds);
            break;
        case DATACACHE_MODE_SEQUENTIAL:
            if (!r->sequential) {
                return fail(EINVAL);
            }
            if (unread(*r) > 0) {
                // A reader left behind jumps to the oldest held record. With position 3 and oldest
                // 6, start is 6, index is 0 and the position becomes 7.
                const std::uint64_t start = std::max(r->position, cache.oldest_sequence());
                index = static_cast<std::size_t>(start - cache.oldest_sequence());
                r->position = start + 1;
            }
            break;
        default:
            return fail(EINVAL);
    }
    if (!index) {
        return fail(EAGAIN);
    }
    const StoredRecord& record = cache.records[*index];
    // Always a whole record: the caller's buffer must have room for record_size bytes.
    std::memcpy(req.data, record.bytes.data(), cache.record_size);
    // Replaces the time asked for with the time of the record delivered, so an at-time reader can
    // see how old its record is.
    req.seconds = record.time.seconds;
    req.microseconds = record.time.microseconds;
    if (req.mode == DATACACHE_MODE_SEQUENTIAL) {
        // The position has moved, so the descriptor may have to stop being readable. The other
        // modes leave positions alone and need no refresh.
        refresh(s, fd);
    }
    return 0;
}

int do_read_chunk(State& s, int fd, datacache_read_chunk_req& req) {
    Registration* r = registration_of(s, fd, req.cache_id);
    if (r == nullptr) {
        return fail(EINVAL);
    }
    // Added in 64 bits because two 32-bit counts can wrap: 2147483648 twice would come to 0 and be
    // refused as an empty request.
    if (std::uint64_t{req.before} + req.after == 0) {
        return fail(EINVAL);
    }
    if (req.data == nullptr || req.timestamps == nullptr) {
        return fail(EFAULT);
    }
    Cache& cache = *r->cache;
    const std::size_t held = cache.records.size();
    std::size_t before = 0;
    std::size_t after = 0;
    std::size_t first = 0;  // index of the first record delivered
    switch (req.mode) {
        case DATACACHE_MODE_NEWEST:
            // The newest records as "before"; nothing comes after the newest.
            before = std::min<std::size_t>(req.before, held);
            // With 5 records held and 3 asked for, delivery starts at index 2. The after count of
            // the request is not used in this mode.
            first = held - before;
            break;
        case DATACACHE_MODE_SEQUENTIAL: {
            if (!r->sequential) {
                return fail(EINVAL);
            }
            // Without unread records the read fails even if older records could fill "before", so
            // a reader polling in a loop is not handed the same history again.
            if (unread(*r) == 0) {
                return fail(EAGAIN);
            }
            // "before": records already delivered, still held; "after": the unread ones.
            const std::uint64_t start = std::max(r->position, cache.oldest_sequence());
            const auto start_index = static_cast<std::size_t>(start - cache.oldest_sequence());
            // Both counts are cut to what is held. With sequences 6 to 9 held, position 8, and 3
            // before and 5 after asked for, start_index is 2, so before is 2, after is 2, first is
            // 0 and the position becomes 10.
            before = std::min<std::size_t>(req.before, start_index);
            after = std::min<std::size_t>(req.after, held - start_index);
            first = start_index - before;
            r->position = start + after;
            break;
        }
        default:
            // The request carries no time, so there is no run at a time.
            return fail(EINVAL);
    }
    // Reached for the newest records of an empty cache, for a newest request with a before count
    // of 0, and for a sequential request with an after count of 0 and nothing older held.
    if (before + after == 0) {
        return fail(EAGAIN);
    }
    auto* out = static_cast<unsigned char*>(req.data);
    // Records are packed back to back, oldest first, and timestamps[i] belongs to the i-th one.
    // Both buffers must have room for before + after entries.
    for (std::size_t i = 0; i < before + after; ++i) {
        const StoredRecord& record = cache.records[first + i];
        std::memcpy(out + i * cache.record_size, record.bytes.data(), cache.record_size);
        req.timestamps[i] = record.time;
    }
    req.before = static_cast<std::uint32_t>(before);
    req.after = static_cast<std::uint32_t>(after);
    // Applied after the last failure return, so a chunk read that fails leaves the false counts
    // waiting for the next successful one.
    if (s.misreport) {
        req.before = s.misreport->first;
        req.after = s.misreport->second;
        s.misreport.reset();
    }
    if (req.mode == DATACACHE_MODE_SEQUENTIAL) {
        refresh(s, fd);
    }
    return 0;
}

Op op_of(unsigned long request) {
    switch (request) {
        case DATACACHE_IOC_REGISTER:
            return Op::register_cache;
        case DATACACHE_IOC_GET_DETAILS:
            return Op::get_details;
        case DATACACHE_IOC_CREATE:
            return Op::create;
        case DATACACHE_IOC_WRITE:
            return Op::write;
        case DATACACHE_IOC_READ:
            return Op::read;
        default:
            // Unknown requests end up here as well. try_ioctl refuses them before faults are
            // looked at, so they use up no read_chunk fault, and the log entry's code tells them
            // apart.
            return Op::read_chunk;
    }
}

bool known(unsigned long request) {
    return request == DATACACHE_IOC_REGISTER || request == DATACACHE_IOC_GET_DETAILS ||
           request == DATACACHE_IOC_CREATE || request == DATACACHE_IOC_WRITE ||
           request == DATACACHE_IOC_READ || request == DATACACHE_IOC_READ_CHUNK;
}

// What the log shows of a request as it came in.
void decode(unsigned long request, const void* argument, Request& entry) {
    switch (request) {
        case DATACACHE_IOC_REGISTER: {
            const auto& req = *static_cast<const datacache_register_req*>(argument);
            entry.name.assign(req.name, strnlen(req.name, DATACACHE_MAX_NAME_LEN));
            entry.sequential = req.sequential;
            entry.any_size = req.any_size;
            break;
        }
        case DATACACHE_IOC_GET_DETAILS:
            entry.cache_id = static_cast<const datacache_details*>(argument)->cache_id;
            break;
        case DATACACHE_IOC_CREATE: {
            const auto& req = *static_cast<const datacache_create_req*>(argument);
            entry.name.assign(req.name, strnlen(req.name, DATACACHE_MAX_NAME_LEN));
            entry.record_size = req.record_size;
            entry.capacity = req.capacity;
            break;
        }
        case DATACACHE_IOC_WRITE: {
            const auto& req = *static_cast<const datacache_write_req*>(argument);
            entry.cache_id = req.cache_id;
            entry.seconds = req.seconds;
            entry.microseconds = req.microseconds;
            break;
        }
        case DATACACHE_IOC_READ: {
            const auto& req = *static_cast<const datacache_read_req*>(argument);
            entry.cache_id = req.cache_id;
            entry.mode = req.mode;
            entry.seconds = req.seconds;
            entry.microseconds = req.microseconds;
            break;
        }
        case DATACACHE_IOC_READ_CHUNK: {
            const auto& req = *static_cast<const datacache_read_chunk_req*>(argument);
            entry.cache_id = req.cache_id;
            entry.mode = req.mode;
            entry.before = req.before;
            entry.after = req.after;
            break;
        }
        default:
            break;
    }
}

// Handlers return -1 with errno set on failure. On success, register and create return the new id
// and the others return 0.
int dispatch(State& s, int fd, const OpenFile& file, unsigned long request, void* argument) {
    switch (request) {
        case DATACACHE_IOC_REGISTER:
            return do_register(s, fd, file, *static_cast<datacache_register_req*>(argument));
        case DATACACHE_IOC_GET_DETAILS:
            return do_get_details(s, fd, *static_cast<datacache_details*>(argument));
        case DATACACHE_IOC_CREATE:
            return do_create(s, fd, file, *static_cast<datacache_create_req*>(argument));
        case DATACACHE_IOC_WRITE:
            return do_write(s, fd, *static_cast<datacache_write_req*>(argument));
        case DATACACHE_IOC_READ:
            return do_read(s, fd, *static_cast<datacache_read_req*>(argument));
        case DATACACHE_IOC_READ_CHUNK:
            return do_read_chunk(s, fd, *static_cast<datacache_read_chunk_req*>(argument));
        default:
            return fail(ENOTTY);
    }
}

void keep(State& s, Request&& entry) {
    if (s.log.size() < request_log_capacity) {
        s.log.push_back(std::move(entry));
        return;
    }
    // Once the ring is full, log_next points at the oldest entry, which is the one replaced.
    s.log[s.log_next] = std::move(entry);
    s.log_next = (s.log_next + 1) % request_log_capacity;
}

void clear_log(State& s) {
    s.log.clear();
    s.log_next = 0;
}

}  // namespace

namespace detail {

// Returns false, with result untouched, when the path does not name a device, so that the caller
// passes it on to libc. True means the open was handled, whether it succeeded or failed.
bool try_open(const char* path, int flags, int& result) {
    const auto channel = parse_device_path(path);
    if (!channel) {
        return false;
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    int error = 0;
    // Faults come before the channel check, so an injected open error shows up even for a channel
    // that does not exist.
    if (take_fault(s, Op::open, error)) {
        result = fail(error);
        return true;
    }
    if (s.channels.count(*channel) == 0) {
        result = fail(ENOENT);
        return true;
    }
    // Non-blocking so that the stand-in's own draining never waits.
    const int fd = ::eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0));
    if (fd < 0) {
        result = -1;
        return true;
    }
    try {
        // The table entry is made before the number is marked. If making it runs out of memory,
        // the number was never announced and the eventfd is simply closed again.
        s.files[fd] = OpenFile{*channel};
        mark(fd, true);
    } catch (const std::bad_alloc&) {
        // Closed before fail() sets errno, since close may change errno itself.
        system_close(fd);
        result = fail(ENOMEM);
        return true;
    }
    result = fd;
    return true;
}

bool try_ioctl(int fd, unsigned long request, void* argument, int& result) {
    if (!maybe_ours(fd)) {
        return false;
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The mark was read without the lock and may be out of date, so the table has the last word.
    const auto file = s.files.find(fd);
    if (file == s.files.end()) {
        return false;
    }
    try {
        Request entry;
        entry.code = request;
        entry.op = op_of(request);
        entry.fd = fd;
        entry.channel = file->second.channel;
        int error = 0;
        // The order matters: a request on a stale descriptor, an unknown request or one without an
        // argument fails before take_fault and so uses up no injected fault.
        if (file->second.stale) {
            result = fail(ENODEV);
        } else if (!known(request)) {
            result = fail(ENOTTY);
        } else if (argument == nullptr) {
            result = fail(EFAULT);
        } else {
            decode(request, argument, entry);
            result = take_fault(s, entry.op, error)
                         ? fail(error)
                         : dispatch(s, fd, file->second, request, argument);
        }
        // Storing the log entry may allocate and disturb errno, so the handler's value is saved
        // first and restored for the caller afterwards.
        const int saved = errno;
        entry.result = result;
        entry.error = result < 0 ? saved : 0;
        keep(s, std::move(entry));
        errno = saved;
    } catch (const std::bad_alloc&) {
        // The exported ioctl is noexcept, so an exception escaping from here would end the
        // process; running out of memory becomes an ordinary ENOMEM failure.
        result = fail(ENOMEM);
    }
    return true;
}

bool try_close(int fd, int& result) {
    if (!maybe_ours(fd)) {
        return false;
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto file = s.files.find(fd);
    if (file == s.files.end()) {
        return false;
    }
    for (const std::uint32_t id : file->second.registrations) {
        const auto r = s.registrations.find(id);
        if (r == s.registrations.end()) {
            continue;
        }
        if (r->second.sequential) {
            const auto counted = r->second.cache->sequential_fds.find(fd);
            // The descriptor leaves the cache's refresh list when its last sequential registration
            // goes. Left in, it would be refreshed on each write, even after the number had been
            // given to something else.
            if (counted != r->second.cache->sequential_fds.end() && --counted->second == 0) {
                r->second.cache->sequential_fds.erase(counted);
            }
        }
        s.registrations.erase(r);
    }
    s.files.erase(file);
    mark(fd, false);
    // Still under the lock, so the number cannot be handed out again before the table knows.
    result = system_close(fd);
    return true;
}

}  // namespace detail

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.channels.clear();
    // Registrations hold raw pointers into the caches, so they are dropped before the caches are
    // destroyed.
    s.registrations.clear();
    s.caches.clear();
    for (auto& [fd, file] : s.files) {
        // The entries stay in the table so that later calls on these descriptors are still
        // recognised and a close still cleans up after them.
        file.stale = true;
        file.registrations.clear();
    }
    // Ids handed out before the reset can now be issued again. Old descriptors cannot reach them,
    // because try_ioctl turns stale ones away first.
    s.next_id = 1;
    s.faults = {};
    s.misreport.reset();
    clear_log(s);
}

void enable_channel(int channel) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.channels.insert(channel);
}

void create_cache(int channel, const std::string& name, std::uint32_t record_size,
                  std::uint32_t capacity) {
    // A name must leave room for its terminator in the driver's fixed-size field; a longer one
    // could never be matched by a register request.
    if (name.empty() || name.size() >= DATACACHE_MAX_NAME_LEN || record_size == 0 ||
        capacity == 0) {
        throw std::invalid_argument("datacache stand-in: bad cache '" + name + "'");
    }
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.channels.insert(channel);
    if (Cache* existing = find_cache(s, channel, name)) {
        if (existing->record_size != record_size) {
            throw std::invalid_argument("datacache stand-in: cache '" + name +
                                        "' exists with another record size");
        }
        return;
    }
    auto cache = std::make_unique<Cache>();
    cache->name = name;
    cache->record_size = record_size;
    cache->capacity = capacity;
    s.caches.emplace(std::make_pair(channel, name), std::move(cache));
}

void write_record(int channel, const std::string& name, const void* data, std::size_t size,
                  datacache_driver::timeval time) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Cache* cache = find_cache(s, channel, name);
    if (cache == nullptr) {
        throw std::invalid_argument("datacache stand-in: no cache '" + name + "'");
    }
    // Checked before append, which trusts the pointer and copies record_size bytes. A throw leaves
    // the cache as it was.
    if (size != cache->record_size || data == nullptr) {
        throw std::invalid_argument("datacache stand-in: record size " + std::to_string(size) +
                                    " for cache '" + name + "' of record size " +
                                    std::to_string(cache->record_size));
    }
    append(s, *cache, data, time);
}

std::vector<Record> records(int channel, const std::string& name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const Cache* cache = find_cache(s, channel, name);
    if (cache == nullptr) {
        throw std::invalid_argument("datacache stand-in: no cache '" + name + "'");
    }
    // The records are copied under the lock, so the caller gets a snapshot that later writes do
    // not touch.
    std::vector<Record> out;
    out.reserve(cache->records.size());
    for (std::size_t i = 0; i < cache->records.size(); ++i) {
        const StoredRecord& record = cache->records[i];
        out.push_back({record.bytes, record.time});
    }
    return out;
}

bool cache_exists(int channel, const std::string& name) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return find_cache(s, channel, name) != nullptr;
}

void fail_next(Op op, unsigned count, int error) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Overwrites whatever was pending for this kind, so a count of 0 cancels it.
    s.faults[static_cast<std::size_t>(op)] = {count, error};
}

void misreport_next_chunk(std::uint32_t before, std::uint32_t after) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.misreport = std::make_pair(before, after);
}

std::vector<Request> requests() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Request> out;
    out.reserve(s.log.size());
    // In a full ring with log_next at 10, slots 10 to 4095 are the older part and 0 to 9 the
    // newer. Before the ring is full log_next is 0, so the first insert takes the whole log and
    // the second nothing.
    const auto split = s.log.begin() + static_cast<std::ptrdiff_t>(s.log_next);
    out.insert(out.end(), split, s.log.end());
    out.insert(out.end(), s.log.begin(), split);
    return out;
}

void clear_requests() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    clear_log(s);
}

std::size_t open_descriptors() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Descriptors left open across a reset() are counted too, until they are closed.
    return s.files.size();
}

}  // namespace datacache_standin
