// Run totals and the Trace Event Format file (see vistrel/trace.h).

#include "vistrel/trace.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "vistrel/record_codec.h"
#include "vistrel/runtime/dispatcher.h"

namespace Vistrel::runtime {

namespace {

constexpr std::string_view kTs = "\"ph\":\"X\",\"ts\":";
constexpr std::string_view kDur = ",\"dur\":";
constexpr std::string_view kBusHead = "{\"name\":\"bus dispatch\",\"cat\":\"bus\",";
constexpr std::string_view kBusTail = ",\"pid\":1,\"tid\":1,\"args\":{\"messages\":";
constexpr std::string_view kTimerHead = "{\"name\":\"timer\",\"cat\":\"timer\",";
constexpr std::string_view kTimerTail = ",\"pid\":1,\"tid\":1}";
constexpr std::string_view kSeparator = ",\n";
// A timer that began and ended at the origin, with its separator.
constexpr std::size_t kShortestText =
    kTimerHead.size() + kTs.size() + 5 + kDur.size() + 5 + kTimerTail.size() + kSeparator.size();
constexpr std::size_t kOutputBuffer = 256 << 10;

char* put(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

unsigned digits(std::uint64_t value) {
    static constexpr std::uint64_t kPowers[] = {1ull,
                                                10ull,
                                                100ull,
                                                1000ull,
                                                10000ull,
                                                100000ull,
                                                1000000ull,
                                                10000000ull,
                                                100000000ull,
                                                1000000000ull,
                                                10000000000ull,
                                                100000000000ull,
                                                1000000000000ull,
                                                10000000000000ull,
                                                100000000000000ull,
                                                1000000000000000ull,
                                                10000000000000000ull,
                                                100000000000000000ull,
                                                1000000000000000000ull,
                                                10000000000000000000ull};
    if (value == 0) {
        return 1;
    }
    // log10 from log2, then one comparison to settle it.
    const unsigned guess = (static_cast<unsigned>(std::bit_width(value)) * 1233u) >> 12;
    return guess + 1 - (value < kPowers[guess] ? 1 : 0);
}

// "000" to "999": one copy writes three digits.
struct Triples {
    char text[1000][3];
    constexpr Triples() : text() {
        for (int k = 0; k < 1000; ++k) {
            text[k][0] = static_cast<char>('0' + k / 100);
            text[k][1] = static_cast<char>('0' + k / 10 % 10);
            text[k][2] = static_cast<char>('0' + k % 10);
        }
    }
};
constexpr Triples kTriples;

// A whole number, written from the end three digits at a time.
char* put_whole(char* out, std::uint64_t value) {
    char* const end = out + digits(value);
    char* p = end;
    while (value >= 1000) {
        p -= 3;
        std::memcpy(p, kTriples.text[value % 1000], 3);
        value /= 1000;
    }
    const char* lead = kTriples.text[value];
    if (value >= 100) {
        std::memcpy(p - 3, lead, 3);
    } else if (value >= 10) {
        std::memcpy(p - 2, lead + 1, 2);
    } else {
        p[-1] = lead[2];
    }
    return end;
}

// Nanoseconds as microseconds with three decimals ("12.345").
char* put_microseconds(char* out, std::uint64_t ns) {
    out = put_whole(out, ns / 1000);
    *out = '.';
    std::memcpy(out + 1, kTriples.text[ns % 1000], 3);
    return out + 4;
}

std::size_t microseconds_size(std::uint64_t ns) {
    return digits(ns / 1000) + 4;
}

}  // namespace

RunTrace::RunTrace(const std::filesystem::path& trace_file, std::uint64_t limit_bytes)
    : limit_(limit_bytes), origin_(Clock::now()), origin_stamp_(stamp()) {
    if (trace_file.empty()) {
        return;
    }
    file_name_ = trace_file.string();
    file_.reset(std::fopen(file_name_.c_str(), "w"));
    if (!file_) {
        throw std::runtime_error("cannot write " + file_name_ + ": " + std::strerror(errno));
    }
    if (limit_ != 0) {
        // Enough events to fill the limit even if every one were the shortest there is.
        const std::uint64_t events = limit_ / kShortestText + 1;
        chunk_ = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffered, events));
        ring_chunks_ = (events + chunk_ - 1) / chunk_;
    }
    buffer_.resize(chunk_);
    room_ = chunk_;
}

RunTrace::~RunTrace() {
    try {
        finish();
    } catch (const std::exception&) {
        // Reported by an explicit finish(); a destructor cannot.
    }
}

double RunTrace::ns_per_tick() const {
    if (tick_ns_ != 0) {
        return tick_ns_;
    }
    const std::uint64_t ticks = stamp() - origin_stamp_;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - origin_).count();
    return ticks != 0 ? ns / static_cast<double>(ticks) : 1.0;
}

RunTrace::Clock::duration RunTrace::duration_of(std::uint64_t ticks) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::nano>(static_cast<double>(ticks) * ns_per_tick()));
}

std::string RunTrace::trigger_text(unsigned causes) {
    std::string text;
    auto add_cause = [&](unsigned bit, const char* name) {
        if ((causes & bit) != 0) {
            text += (text.empty() ? "" : "+") + std::string(name);
        }
    };
    add_cause(Dispatcher::cause_input, "input");
    add_cause(Dispatcher::cause_fd_port, "fd port");
    add_cause(Dispatcher::cause_event_port, "event port");
    add_cause(Dispatcher::cause_request, "request");
    return text.empty() ? "none" : text;
}

void RunTrace::block_run(std::uint32_t id, const std::string& path, unsigned causes,
                         std::uint64_t begin, std::uint64_t end, bool failed) {
    if (id >= totals_.size()) {
        totals_.resize(id + 1);
        paths_.resize(id + 1);
    }
    Totals& totals = totals_[id];
    if (totals.runs == 0) {
        paths_[id] = path;
        first_run_order_.push_back(id);
    }
    ++totals.runs;
    totals.failures += failed ? 1 : 0;
    totals.ticks += end - begin;
    add(make_event(Kind::block, failed, id, causes, begin, end));
}

void RunTrace::bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) {
    ++bus_count_;
    bus_ticks_ += end - begin;
    add(make_event(Kind::bus, false, messages, 0, begin, end));
}

void RunTrace::timer(std::uint64_t begin, std::uint64_t end) {
    ++timer_count_;
    timer_ticks_ += end - begin;
    add(make_event(Kind::timer, false, 0, 0, begin, end));
}

inline RunTrace::Event RunTrace::make_event(Kind kind, bool failed, std::uint32_t id,
                                            unsigned causes, std::uint64_t begin,
                                            std::uint64_t end) {
    const std::uint64_t ticks = end - begin;
    return {begin, ticks > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ticks),
            static_cast<std::uint32_t>(kind) | (failed ? 4u : 0u) | ((causes & 15u) << 3) |
                ((id & 0x1ffffffu) << 7)};
}

inline void RunTrace::add(const Event& event) {
    if (used_ == room_) [[unlikely]] {
        if (room_ == 0) {
            return;  // no file, or finished
        }
        spill();
    }
    buffer_[used_++] = event;
    latest_begin_ = std::max(latest_begin_, event.begin);
    longest_duration_ = std::max(longest_duration_, event.duration);
}

void RunTrace::spill() {
    if (!spilled_) {
        spilled_.reset(std::tmpfile());
    }
    // In a ring, the oldest chunk makes room.
    const std::uint64_t slot = ring_chunks_ != 0 ? spilled_chunks_ % ring_chunks_ : spilled_chunks_;
    const auto bytes = static_cast<std::ptrdiff_t>(used_ * sizeof(Event));
    auto offset = static_cast<off_t>(slot * chunk_ * sizeof(Event));
    const char* data = reinterpret_cast<const char*>(buffer_.data());
    std::ptrdiff_t done = 0;
    while (spilled_ && done < bytes) {
        const ssize_t n = ::pwrite(::fileno(spilled_.get()), data + done,
                                   static_cast<std::size_t>(bytes - done), offset + done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += n;
    }
    failed_write_ = failed_write_ || done != bytes;
    ++spilled_chunks_;
    used_ = 0;
}

template <class Visit>
void RunTrace::for_each_kept(Visit&& visit) {
    const std::uint64_t first =
        ring_chunks_ != 0 && spilled_chunks_ > ring_chunks_ ? spilled_chunks_ - ring_chunks_ : 0;
    if (spilled_chunks_ > first) {
        std::vector<Event> chunk(chunk_);
        for (std::uint64_t c = first; c < spilled_chunks_; ++c) {
            const std::uint64_t slot = ring_chunks_ != 0 ? c % ring_chunks_ : c;
            const auto bytes = static_cast<ssize_t>(chunk_ * sizeof(Event));
            if (::pread(::fileno(spilled_.get()), chunk.data(), static_cast<std::size_t>(bytes),
                        static_cast<off_t>(slot * chunk_ * sizeof(Event))) != bytes) {
                failed_write_ = true;
                return;
            }
            for (const Event& e : chunk) {
                if (!visit(e)) {
                    return;
                }
            }
        }
    }
    for (std::size_t k = 0; k < used_; ++k) {
        if (!visit(buffer_[k])) {
            return;
        }
    }
}

void RunTrace::make_pieces() {
    pieces_.clear();
    block_heads_.clear();
    const auto add_piece = [this](const std::string& text) {
        const Piece piece{static_cast<std::uint32_t>(pieces_.size()),
                          static_cast<std::uint32_t>(text.size())};
        pieces_.insert(pieces_.end(), text.begin(), text.end());
        pieces_.resize(pieces_.size() + (kBlock - text.size() % kBlock));
        return piece;
    };
    std::size_t longest_head = std::max(kBusHead.size(), kTimerHead.size()) + kTs.size();
    for (const std::string& path : paths_) {
        std::string head = "{\"name\":";
        codec::append_json_string(head, path);
        block_heads_.push_back(add_piece(head + ",\"cat\":\"block\"," + std::string(kTs)));
        longest_head = std::max<std::size_t>(longest_head, block_heads_.back().size);
    }
    std::size_t longest_tail = kBusTail.size() + 12;  // a count and "}}"
    for (unsigned causes = 0; causes < 16; ++causes) {
        for (const bool failed : {false, true}) {
            const std::string tail = ",\"pid\":1,\"tid\":1,\"args\":{\"trigger\":\"" +
                                     trigger_text(causes) + "\"" +
                                     (failed ? ",\"exception\":true" : "") + "}}";
            block_tails_[causes * 2 + (failed ? 1 : 0)] = add_piece(tail);
            longest_tail = std::max(longest_tail, tail.size());
        }
    }
    // The times of the latest start and the longest run are the longest there are.
    longest_text_ = longest_head +
                    microseconds_size(
                        ns_of(latest_begin_ > origin_stamp_ ? latest_begin_ - origin_stamp_ : 0)) +
                    kDur.size() + microseconds_size(ns_of(longest_duration_)) + longest_tail;
}

inline char* RunTrace::put_piece(char* out, Piece piece) const {
    const char* from = pieces_.data() + piece.offset;
    for (std::uint32_t k = 0; k < piece.size; k += kBlock) {
        std::memcpy(out + k, from + k, kBlock);
    }
    return out + piece.size;
}

inline std::uint64_t RunTrace::ns_of(std::uint64_t ticks) const {
    return static_cast<std::uint64_t>(static_cast<double>(ticks) * tick_ns_);
}

char* RunTrace::format(const Event& e, char* out) const {
    const auto kind = static_cast<Kind>(e.packed & 3u);
    const std::uint32_t id = e.packed >> 7;
    const std::uint64_t begin_ns = ns_of(e.begin > origin_stamp_ ? e.begin - origin_stamp_ : 0);
    const std::uint64_t duration_ns = ns_of(e.duration);
    switch (kind) {
        case Kind::block:
            out = put_piece(out, block_heads_[id]);
            break;
        case Kind::bus:
            out = put(put(out, kBusHead), kTs);
            break;
        case Kind::timer:
            out = put(put(out, kTimerHead), kTs);
            break;
    }
    out = put_microseconds(out, begin_ns);
    out = put(out, kDur);
    out = put_microseconds(out, duration_ns);
    switch (kind) {
        case Kind::block:
            return put_piece(out,
                             block_tails_[((e.packed >> 3) & 15u) * 2 + ((e.packed & 4u) != 0)]);
        case Kind::bus:
            out = put(out, kBusTail);
            out = std::to_chars(out, out + 10, id).ptr;
            return put(out, "}}");
        case Kind::timer:
            return put(out, kTimerTail);
    }
    return out;
}

std::size_t RunTrace::text_size(const Event& e) const {
    const auto kind = static_cast<Kind>(e.packed & 3u);
    const std::uint32_t id = e.packed >> 7;
    std::size_t size =
        microseconds_size(ns_of(e.begin > origin_stamp_ ? e.begin - origin_stamp_ : 0)) +
        kDur.size() + microseconds_size(ns_of(e.duration));
    switch (kind) {
        case Kind::block:
            return size + block_heads_[id].size +
                   block_tails_[((e.packed >> 3) & 15u) * 2 + ((e.packed & 4u) != 0)].size;
        case Kind::bus:
            return size + kBusHead.size() + kTs.size() + kBusTail.size() + digits(id) + 2;
        case Kind::timer:
            return size + kTimerHead.size() + kTs.size() + kTimerTail.size();
    }
    return size;
}

void RunTrace::finish() {
    if (!file_ || finished_) {
        return;
    }
    tick_ns_ = ns_per_tick();
    finished_ = true;
    make_pieces();
    const std::uint64_t first_chunk =
        ring_chunks_ != 0 && spilled_chunks_ > ring_chunks_ ? spilled_chunks_ - ring_chunks_ : 0;
    const std::uint64_t kept = (spilled_chunks_ - first_chunk) * chunk_ + used_;
    // The oldest kept events that do not fit go too; sizes are only summed when they may not.
    std::uint64_t skip = 0;
    if (limit_ != 0 && kept * (longest_text_ + kSeparator.size()) > limit_) {
        std::uint64_t total = 0;
        for_each_kept([&](const Event& e) {
            total += text_size(e) + kSeparator.size();
            return true;
        });
        for_each_kept([&](const Event& e) {
            if (total <= limit_) {
                return false;
            }
            total -= text_size(e) + kSeparator.size();
            ++skip;
            return true;
        });
    }
    dropped_ = first_chunk * chunk_ + skip;

    std::FILE* f = file_.get();
    std::fputs("{\"displayTimeUnit\":\"ms\",", f);
    if (dropped_ != 0) {
        std::fprintf(f,
                     "\"otherData\":{\"dropped_events\":%" PRIu64 ",\"limit_bytes\":%" PRIu64 "},",
                     dropped_, limit_);
    }
    std::fputs("\"traceEvents\":[\n", f);
    // Room for the longest event, however long its block's name.
    const std::size_t room = longest_text_ + kSeparator.size() + kBlock;
    std::vector<char> text(std::max(kOutputBuffer, 2 * room));
    char* out = text.data();
    std::uint64_t index = 0;
    std::uint64_t first_ns = 0;
    for_each_kept([&](const Event& e) {
        if (index++ < skip) {
            return true;
        }
        if (written_ == 0) {
            first_ns = ns_of(e.begin > origin_stamp_ ? e.begin - origin_stamp_ : 0);
        }
        if (static_cast<std::size_t>(text.data() + text.size() - out) < room) {
            std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), f);
            out = text.data();
        }
        out = put(format(e, out), kSeparator);
        ++written_;
        return true;
    });
    std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), f);
    spilled_.reset();
    buffer_ = {};
    used_ = 0;
    room_ = 0;
    if (dropped_ != 0) {
        // Where the trace now begins, marked in the timeline itself.
        char line[256];
        char* end = put(line,
                        "{\"name\":\"earlier events dropped\",\"cat\":\"trace\",\"ph\":"
                        "\"i\",\"s\":\"g\",\"ts\":");
        end = put_microseconds(end, first_ns);
        std::snprintf(end, static_cast<std::size_t>(line + sizeof line - end),
                      ",\"pid\":1,\"tid\":1,\"args\":{\"dropped\":%" PRIu64
                      ",\"limit_bytes\":%" PRIu64 "}},\n",
                      dropped_, limit_);
        std::fputs(line, f);
    }
    std::fputs(
        "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,"
        "\"args\":{\"name\":\"vistrel-run\"}},\n"
        "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,"
        "\"args\":{\"name\":\"loop\"}}\n]}\n",
        f);
    const bool failed = failed_write_ || std::fflush(f) != 0 || std::ferror(f) != 0;
    const int error = errno;
    if (std::fclose(file_.release()) != 0 || failed) {
        throw std::runtime_error("cannot write " + file_name_ + ": " + std::strerror(error));
    }
}

std::vector<RunTrace::BlockTotals> RunTrace::block_totals() const {
    std::vector<BlockTotals> out;
    out.reserve(first_run_order_.size());
    for (const std::uint32_t id : first_run_order_) {
        const Totals& t = totals_[id];
        out.push_back({paths_[id], t.runs, t.failures, duration_of(t.ticks)});
    }
    return out;
}

}  // namespace Vistrel::runtime
