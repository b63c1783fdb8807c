// Run totals and the Trace Event Format file (see vistrel/trace.h).

#include "vistrel/trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>

#include "vistrel/record_codec.h"
#include "vistrel/runtime/dispatcher.h"

namespace Vistrel::runtime {

namespace {

// A JSON event is its head, kTs, the start, kDur, the duration, its tail and kSeparator. format()
// writes these and text_size() adds up their lengths, so a change to one has to be made in the
// other.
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
// Bytes gathered in memory before they are handed to fwrite().
constexpr std::size_t kOutputBuffer = 256 << 10;
// How far ahead of its writes spill() reserves room in the temporary file: 4 MiB at a time.
constexpr off_t kAllocateAhead = 4 << 20;
// What an event takes in each format, for the most part.
constexpr std::uint64_t kTypicalPackets = 36;
constexpr std::uint64_t kTypicalText = 118;
// A timer's two packets, each with the least a packet can have (see write_perfetto()).
constexpr std::size_t kShortestPackets = 24;

// Adds no terminating NUL and checks no bound; the caller has made sure of the room. The end is
// returned so that calls can be chained.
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
    // Zero has a bit width of 0 and would come out below as no digits at all, yet it is written as
    // "0".
    if (value == 0) {
        return 1;
    }
    // log10 from log2, then one comparison to settle it.
    const unsigned guess = (static_cast<unsigned>(std::bit_width(value)) * 1233u) >> 12;
    // 1233 / 4096 is close to log10(2). Both 999 and 1000 are 10 bits wide, and 12330 >> 12 makes
    // the guess 3. As 999 is below kPowers[3] it has 3 digits, while 1000 is not and has 4. The
    // widest values, 64 bits, guess 19, the table's last index.
    return guess + 1 - (value < kPowers[guess] ? 1 : 0);
}

// "000" to "999": one copy writes three digits.
struct Triples {
    // No entry ends in a NUL, so they are to be copied by length and not used as C strings.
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
    // Counting the digits first fixes where the number ends. For 12345 the end is out + 5: the
    // loop puts "345" in the last three places and leaves 12, whose entry "012" gives its last two
    // characters.
    char* const end = out + digits(value);
    char* p = end;
    while (value >= 1000) {
        p -= 3;
        std::memcpy(p, kTriples.text[value % 1000], 3);
        value /= 1000;
    }
    // What is left is below 1000, and its entry may begin with zeros, which must not be written.
    // The three cases copy its last three, two or one characters; a value of 0 writes "0".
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
    // The 4 are the point and its three decimals. This has to match what put_microseconds()
    // writes: 5 ns is "0.005", five characters.
    return digits(ns / 1000) + 4;
}

// Protocol buffer encoding, for Perfetto's binary trace format: varints and
// length-delimited fields.
unsigned varint_size(std::uint64_t value) {
    // A byte carries seven bits: 300 is 9 bits wide, and (9 + 6) / 7 makes 2 bytes. Zero has to go
    // through the first case, as the formula would give it no byte.
    return value < 0x80 ? 1 : (static_cast<unsigned>(std::bit_width(value)) + 6) / 7;
}

// Low seven bits first, with the top bit set on each byte that has another after it: 300 becomes
// 0xAC 0x02. A 64-bit value takes at most 10 bytes.
char* put_varint(char* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<char>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<char>(value);
    return out;
}

// A message built up field by field, for the file's head (not for events).
class Message {
  public:
    // Fields are appended in the order of the calls, and each call returns the message so that
    // they can be chained.
    Message& uint(unsigned field, std::uint64_t value) {
        key(field, 0);
        varint(value);
        return *this;
    }
    Message& bytes(unsigned field, std::string_view bytes) {
        key(field, 2);
        varint(bytes.size());
        text_ += bytes;
        return *this;
    }
    // The nested message is copied in as it stands, with its length in front, so it has to be
    // complete by then; fields added to it later do not show up here.
    Message& message(unsigned field, const Message& m) { return bytes(field, m.text_); }
    const std::string& text() const { return text_; }

  private:
    // A field's key is its number and its wire type in one varint: 0 for a varint value, 2 for a
    // length and that many bytes. Field 59 with type 2 is 59 * 8 + 2 = 474, which takes two bytes.
    void key(unsigned field, unsigned wire_type) { varint(field << 3 | wire_type); }
    void varint(std::uint64_t value) {
        char bytes[10];
        text_.append(bytes, static_cast<std::size_t>(put_varint(bytes, value) - bytes));
    }
    std::string text_;
};

// Field numbers of Perfetto's public protos (trace_packet.proto, track_event.proto,
// interned_data.proto and those they use), and what they take.
namespace pf {
constexpr unsigned trace_packet = 1;  // Trace
// TracePacket
constexpr unsigned clock_snapshot = 6;
constexpr unsigned timestamp = 8;
constexpr unsigned trusted_packet_sequence_id = 10;
constexpr unsigned track_event = 11;
constexpr unsigned interned_data = 12;
constexpr unsigned sequence_flags = 13;
constexpr unsigned trace_packet_defaults = 59;
constexpr unsigned track_descriptor = 60;
constexpr unsigned first_packet_on_sequence = 87;
constexpr unsigned incremental_state_cleared = 1;  // sequence_flags
constexpr unsigned needs_incremental_state = 2;
// ClockSnapshot, and its Clock
constexpr unsigned clocks = 1;
constexpr unsigned clock_id = 1;
constexpr unsigned clock_timestamp = 2;
constexpr unsigned is_incremental = 3;
constexpr unsigned boot_clock = 6;     // BuiltinClock BOOTTIME
constexpr unsigned events_clock = 64;  // the first of the sequence's own clocks
// TracePacketDefaults, and its TrackEventDefaults
constexpr unsigned timestamp_clock_id = 58;
constexpr unsigned track_event_defaults = 11;
constexpr unsigned default_track_uuid = 11;
// TrackDescriptor, ProcessDescriptor, ThreadDescriptor
constexpr unsigned uuid = 1;
constexpr unsigned parent_uuid = 5;
constexpr unsigned process = 3;
constexpr unsigned thread = 4;
constexpr unsigned pid = 1;
constexpr unsigned process_name = 6;
constexpr unsigned tid = 2;
constexpr unsigned thread_name = 5;
// InternedData; every entry is {iid = 1, name (or str) = 2}
constexpr unsigned event_categories = 1;
constexpr unsigned event_names = 2;
constexpr unsigned debug_annotation_names = 3;
constexpr unsigned debug_annotation_string_values = 29;
constexpr unsigned iid = 1;
constexpr unsigned name = 2;
// TrackEvent (type 9, name_iid 10, category_iids 3, debug_annotations 4) and its
// DebugAnnotation (name_iid 1, bool_value 2, uint_value 3, string_value_iid 17), as the
// bytes of their keys.
constexpr char kType = 0x48;
// These keys are worked out beforehand as the field number times 8 plus the wire type, so field 10
// holding a varint is 0x50. A changed field number means a changed byte here.
constexpr char kNameIid = 0x50;
constexpr char kCategoryIid = 0x18;
constexpr char kAnnotation = 0x22;
constexpr char kAnnotationName = 0x08;
constexpr char kBoolValue = 0x10;
constexpr char kUintValue = 0x18;
// Field 17 gives 17 * 8 = 136, or 0x88, which no longer fits in seven bits, so this key alone
// takes two bytes.
constexpr char kStringValueIid[] = {static_cast<char>(0x88), 0x01};
constexpr char kSliceBegin = 1;
constexpr char kSliceEnd = 2;
constexpr char kInstant = 3;
// Keys of TracePacket's packet, timestamp and track_event; and the sequence's fields that
// every event packet ends with.
constexpr char kPacket = 0x0a;
constexpr char kTimestamp = 0x40;
constexpr char kTrackEvent = 0x5a;
// Field 10, the sequence id, is 1, and field 13, the flags, is 2 for needs_incremental_state:
// without the names and defaults of the file's head the packet cannot be read.
constexpr char kSequence[] = {0x50, 0x01, 0x68, 0x02};
}  // namespace pf

// What the binary format interns: categories, event names (blocks from kFirstBlockName on,
// by id), annotation names, and the trigger texts (1 + cause bits).
enum : std::uint8_t { kBlockCategory = 1, kBusCategory, kTimerCategory, kTraceCategory };
// Event names share one range of ids. The three fixed names take 1 to 3 and blocks follow from 4,
// so block id 0 has the name id 4.
enum : std::uint8_t { kBusName = 1, kTimerName, kDroppedName, kFirstBlockName };
enum : std::uint8_t { kTrigger = 1, kException, kMessages, kDropped, kLimitBytes };
constexpr std::uint64_t kProcessTrack = 1;
constexpr std::uint64_t kThreadTrack = 2;
// The most an event's two packets take, and the instant event that says events were
// dropped.
constexpr std::size_t kLongestPackets = 128;
constexpr std::size_t kLongestInstant = 64;

// A track event's packet: its timestamp, the event's fields that `fields` writes, and the
// sequence's fields. Both lengths fit in one byte (an event's fields are short), so they
// are filled in once known.
template <class Fields>
char* put_event_packet(char* out, std::uint64_t delta, Fields&& fields) {
    // Byte 1 is left open for the packet's length and the byte before `event` for the event's own.
    // Each is a single byte, so packet and event have to stay below 128 bytes. An end packet with
    // a delta of 5 takes 12 bytes in all, and its length byte says 10.
    out[0] = pf::kPacket;
    char* const body = out + 2;
    char* p = body;
    *p++ = pf::kTimestamp;
    p = put_varint(p, delta);
    *p++ = pf::kTrackEvent;
    char* const event = p + 1;
    p = fields(event);
    event[-1] = static_cast<char>(p - event);
    std::memcpy(p, pf::kSequence, sizeof pf::kSequence);
    p += sizeof pf::kSequence;
    out[1] = static_cast<char>(p - body);
    return p;
}

// The length in the second byte counts the name's key, the name, the value's key and then the
// value's own bytes. A value of 300 makes it 3 + 2 = 5.
char* put_annotation_uint(char* out, std::uint8_t name, std::uint64_t value) {
    *out++ = pf::kAnnotation;
    *out++ = static_cast<char>(3 + varint_size(value));
    *out++ = pf::kAnnotationName;
    *out++ = static_cast<char>(name);
    *out++ = pf::kUintValue;
    return put_varint(out, value);
}

// The fields of the track event that begins a slice, for a noted event's kind (as
// RunTrace::Kind: block, bus, timer), failure, causes and id (a bus dispatch's count).
char* put_begin_fields(char* p, std::uint32_t packed) {
    *p++ = pf::kType;
    *p++ = pf::kSliceBegin;
    // `packed` holds the kind in bits 0 and 1, the failure in bit 2, the causes in bits 3 to 6 and
    // the id from bit 7 up. RunTrace's format() and text_size() take it apart in the same way.
    const std::uint32_t id = packed >> 7;
    switch (packed & 3u) {
        case 0:
            *p++ = pf::kNameIid;
            // Names and trigger texts are written as ids and not as text. They have to be the ids
            // write_perfetto() interns in the head: 4 + id for a block's name and 1 + causes for
            // its trigger.
            p = put_varint(p, kFirstBlockName + std::uint64_t{id});
            *p++ = pf::kCategoryIid;
            *p++ = kBlockCategory;
            *p++ = pf::kAnnotation;
            *p++ = 5;
            *p++ = pf::kAnnotationName;
            *p++ = kTrigger;
            *p++ = pf::kStringValueIid[0];
            *p++ = pf::kStringValueIid[1];
            *p++ = static_cast<char>(1 + ((packed >> 3) & 15u));
            // The annotation is left out for a run that did not fail, which keeps ordinary events
            // shorter.
            if ((packed & 4u) != 0) {
                *p++ = pf::kAnnotation;
                *p++ = 4;
                *p++ = pf::kAnnotationName;
                *p++ = kException;
                *p++ = pf::kBoolValue;
                *p++ = 1;
            }
            return p;
        case 1:
            *p++ = pf::kNameIid;
            *p++ = kBusName;
            *p++ = pf::kCategoryIid;
            *p++ = kBusCategory;
            return put_annotation_uint(p, kMessages, id);
        default:
            *p++ = pf::kNameIid;
            *p++ = kTimerName;
            *p++ = pf::kCategoryIid;
            *p++ = kTimerCategory;
            return p;
    }
}

char* put_begin(char* out, std::uint32_t packed, std::uint64_t delta) {
    return put_event_packet(out, delta, [packed](char* p) { return put_begin_fields(p, packed); });
}

// An end names no event. It closes the slice begun last on the track, so packets have to come out
// properly nested; write_perfetto() sees to their order.
char* put_end(char* out, std::uint64_t delta) {
    return put_event_packet(out, delta, [](char* p) {
        *p++ = pf::kType;
        *p++ = pf::kSliceEnd;
        return p;
    });
}

// Where the kept events begin: an instant event with how many earlier ones were dropped.
char* put_dropped(char* out, std::uint64_t delta, std::uint64_t dropped, std::uint64_t limit) {
    return put_event_packet(out, delta, [&](char* p) {
        *p++ = pf::kType;
        *p++ = pf::kInstant;
        *p++ = pf::kNameIid;
        *p++ = kDroppedName;
        *p++ = pf::kCategoryIid;
        *p++ = kTraceCategory;
        p = put_annotation_uint(p, kDropped, dropped);
        return put_annotation_uint(p, kLimitBytes, limit);
    });
}

}  // namespace

// The file's last extension decides, with its case: "run.pftrace" is binary, while "run.json",
// "run.PFTRACE" and a name without an extension are JSON.
RunTrace::Format RunTrace::format_of(const std::filesystem::path& trace_file) {
    const std::string extension = trace_file.extension().string();
    return extension == ".perfetto-trace" || extension == ".pftrace" ? Format::perfetto
                                                                     : Format::json;
}

// The clock, the tick stamp and the boot clock are read close together because they stand for one
// moment. Ticks are turned into nanoseconds from the first two, and Perfetto times are counted
// from the third.
RunTrace::RunTrace(const std::filesystem::path& trace_file, std::uint64_t limit_bytes)
    : limit_(limit_bytes), origin_(Clock::now()), origin_stamp_(stamp()) {
    timespec boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    origin_boot_ns_ = static_cast<std::uint64_t>(boot.tv_sec) * 1'000'000'000u +
                      static_cast<std::uint64_t>(boot.tv_nsec);
    // Without a file the totals are still kept. Events go into a buffer that spill() starts over
    // each time it is full.
    if (trace_file.empty()) {
        chunk_ = kUnwritten;
        start_notes();
        return;
    }
    format_ = format_of(trace_file);
    file_name_ = trace_file.string();
    file_.reset(std::fopen(file_name_.c_str(), "w"));
    if (!file_) {
        throw std::runtime_error("cannot write " + file_name_ + ": " + std::strerror(errno));
    }
    // With no limit ring_chunks_ is not set here; zero there means that the temporary file grows
    // for as long as events come.
    if (limit_ != 0) {
        // Enough events to fill the limit even if every one were the shortest there is.
        // Enough slots for them if every one were long (three slots), and a chunk's worth
        // more for the padding at chunks' ends.
        const std::uint64_t slots =
            3 * (limit_ / (format_ == Format::perfetto ? kShortestPackets : kShortestText) + 1);
        chunk_ = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffered, slots));
        // Rounded up, plus one chunk. A limit of 24000 bytes in the binary format allows 24000 /
        // 24 + 1 = 1001 events, or 3003 slots. If kBuffered is at least that, the chunk is 3003
        // slots and the ring has 2 chunks.
        ring_chunks_ = (slots + chunk_ - 1) / chunk_ + 1;
    }
    start_notes();
}

// Needs chunk_ to be settled, as it sizes the buffer and notes_ points into it. `end` is one past
// the last slot, and note() takes `next` reaching it as a full buffer.
void RunTrace::start_notes() {
    buffer_.assign(chunk_, 0);
    notes_.next = buffer_.data();
    notes_.end = buffer_.data() + chunk_;
}

RunTrace::~RunTrace() {
    try {
        finish();
    } catch (const std::exception&) {
        // Reported by an explicit finish(); a destructor cannot.
    }
}

// Until finish() fixes tick_ns_, each call measures anew over the time since the origin, so
// results still shift a little and settle as the run gets longer. 3000000 ticks in 1000000 ns give
// about 0.333. With no tick passed, 1.0 avoids a division by zero.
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

// Joins the causes in the fixed order of the calls below, whatever their bits: input and request
// together read "input+request". No cause at all reads "none".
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

void RunTrace::name(std::uint32_t id, const std::string& path) {
    // Ids index the vectors directly, so id 5 as the first one makes six entries, of which five
    // stay unnamed. Resizing may move totals_, so the pointer and count in notes_ have to be
    // renewed with it.
    if (id >= totals_.size()) {
        totals_.resize(id + 1);
        paths_.resize(id + 1);
        notes_.blocks = totals_.data();
        notes_.block_count = totals_.size();
    }
    paths_[id] = path;
    totals_[id].named = true;
    first_run_order_.push_back(id);
}

void RunTrace::block_run(std::uint32_t id, const std::string& path, unsigned causes,
                         std::uint64_t begin, std::uint64_t end, bool failed) {
    // An entry may exist without a name, made when a higher id came first, so its `named` flag is
    // tested as well. The path is used at the first run of an id and ignored after that.
    if (id >= totals_.size() || !totals_[id].named) {
        name(id, path);
    }
    Notes::Block& totals = totals_[id];
    ++totals.runs;
    totals.failures += failed ? 1 : 0;
    totals.ticks += end - begin;
    // Totals are updated before the event is noted and do not depend on it. Runs whose events are
    // later dropped to keep the limit, or that come after finish(), are still in the totals.
    note(packed(Kind::block, failed, id, causes), begin, end);
}

void RunTrace::bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) {
    ++bus_count_;
    bus_ticks_ += end - begin;
    // The message count travels where a block's id would be, and the writers read it back from
    // there.
    note(packed(Kind::bus, false, messages, 0), begin, end);
}

void RunTrace::timer(std::uint64_t begin, std::uint64_t end) {
    ++timer_count_;
    timer_ticks_ += end - begin;
    note(packed(Kind::timer, false, 0, 0), begin, end);
}

inline std::uint32_t RunTrace::packed(Kind kind, bool failed, std::uint32_t id, unsigned causes) {
    // Notes numbers the kinds for itself, so this stops the build if the block kind's number
    // differs between the two.
    static_assert(static_cast<unsigned>(Kind::block) == Notes::kBlock);
    return Notes::pack(static_cast<unsigned>(kind), failed, id, causes);
}

inline void RunTrace::note(std::uint32_t packed, std::uint64_t begin, std::uint64_t end) {
    // Taken unsigned: an event that began before the previous one ended wraps to a huge gap, fails
    // the test below and is noted in full.
    const std::uint64_t gap = begin - notes_.last;
    const std::uint64_t length = end - begin;
    // A short event fits in one slot: the packed fields in the low 32 bits, the gap in the next 16
    // and the length in the top 16. kShortMax has to keep both within 16 bits and keep such a slot
    // from reading as kLongMark. After finish() both pointers are null and equal, so this test
    // fails too.
    if (gap < kShortMax && length < kShortMax && notes_.next != notes_.end) [[likely]] {
        *notes_.next++ = packed | gap << 32 | length << 48;
        notes_.last = end;
        return;
    }
    note_long(packed, begin, end);
}

void RunTrace::note_long(std::uint32_t packed, std::uint64_t begin, std::uint64_t end) {
    if (notes_.next == nullptr) {
        return;  // finished
    }
    // Reached when the buffer is full or a long event needs more slots than are left. The rest is
    // filled with padding, which decode() skips, and buffer_extra_ counts it so that it is not
    // taken for events.
    if (notes_.end - notes_.next < 3) {
        // A long event is not split between chunks.
        while (notes_.next != notes_.end) {
            *notes_.next++ = static_cast<std::uint64_t>(Kind::none);
            ++buffer_extra_;
        }
        spill();
    }
    const std::uint64_t gap = begin - notes_.last;
    const std::uint64_t length = end - begin;
    // A short event that came here because the buffer was full takes its single slot in the
    // emptied one.
    if (gap < kShortMax && length < kShortMax) {
        *notes_.next++ = packed | gap << 32 | length << 48;
        notes_.last = end;
        return;
    }
    // Begun before the one before ended: it held that one.
    held_others_ = held_others_ || begin < notes_.last;
    // The duration is cut to 32 bits, and an end before the begin counts as no time, where the
    // unsigned difference would be huge.
    const std::uint32_t duration =
        end < begin ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(length, UINT32_MAX));
    *notes_.next++ = packed | kLongMark;
    *notes_.next++ = begin;
    *notes_.next++ = duration;
    // Three slots hold one event, so two of them are extra. The number of events is the slots used
    // less buffer_extra_.
    buffer_extra_ += 2;
    // Set from the duration as stored, not from `end`, because decode() works out the same sum. If
    // the two differed after a shortened duration, each short event that follows would be read
    // back at the wrong time.
    notes_.last = begin + duration;
    // notes_.last is the end of the newest event and may step back, so the latest end and the
    // longest duration are kept apart for make_pieces().
    latest_ = std::max(latest_, notes_.last);
    longest_duration_ = std::max(longest_duration_, duration);
}

// Moves the full buffer into a temporary file and empties it. Slots are written as they are, and
// formatting waits until finish(). Without a trace file they are simply discarded.
void RunTrace::spill() {
    if (!file_) {
        // Only counted: the notes are done with.
        notes_.next = buffer_.data();
        buffer_extra_ = 0;
        return;
    }
    if (!spilled_) {
        // tmpfile() may fail and give null. The steps below then write nothing, `done` stays 0 and
        // failed_write_ is set.
        spilled_.reset(std::tmpfile());
    }
    // In a ring, the oldest chunk makes room.
    const std::uint64_t slot = ring_chunks_ != 0 ? spilled_chunks_ % ring_chunks_ : spilled_chunks_;
    // A slot seen for the first time gets its entries. A slot used before belongs to the oldest
    // chunk, whose events count as overwritten. In a ring of 5, the eighth chunk has number 7 and
    // goes to slot 2.
    if (slot >= chunk_starts_.size()) {
        chunk_starts_.resize(slot + 1);
        chunk_events_.resize(slot + 1);
    } else {
        overwritten_ += chunk_events_[slot];
    }
    // The first gap in a chunk counts from the end of the last event before it. Keeping that time
    // per chunk lets decoding begin at whichever chunk is now the oldest.
    chunk_starts_[slot] = buffer_start_;
    chunk_events_[slot] = static_cast<std::uint32_t>(used()) - buffer_extra_;
    // Must come after the old value has been stored above, since it is the starting point of the
    // events noted next.
    buffer_start_ = notes_.last;
    const auto bytes = static_cast<std::ptrdiff_t>(used() * sizeof(std::uint64_t));
    auto offset = static_cast<off_t>(slot * chunk_ * sizeof(std::uint64_t));
    const char* data = reinterpret_cast<const char*>(buffer_.data());
    if (spilled_ && offset + bytes > allocated_) {
        // Blocks taken ahead, many chunks at a time, make each write cheaper (about half as
        // dear on ext4); where that cannot be, writes take them as they go.
        const off_t end =
            ring_chunks_ != 0
                ? std::min<off_t>(offset + kAllocateAhead,
                                  static_cast<off_t>(ring_chunks_ * chunk_ * sizeof(std::uint64_t)))
                : offset + kAllocateAhead;
        // A refusal is no error, as pwrite() takes blocks by itself. allocated_ then moves on by
        // this chunk alone, and the next one tries again.
        if (::fallocate(::fileno(spilled_.get()), 0, allocated_, end - allocated_) == 0) {
            allocated_ = end;
        } else {
            allocated_ = offset + bytes;
        }
    }
    std::ptrdiff_t done = 0;
    // pwrite() may write less than asked, so this goes on from where it stopped, and a call
    // interrupted by a signal is repeated. On another error the loop ends short.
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
    // Once set it stays set. Noting goes on, and finish() reports the failure after it has written
    // what it can.
    failed_write_ = failed_write_ || done != bytes;
    ++spilled_chunks_;
    notes_.next = buffer_.data();
    buffer_extra_ = 0;
}

// Chunks are numbered from the start of the run. With a ring of 5 and 7 chunks spilled, this gives
// 2: chunks 0 and 1 have been overwritten and 2 to 6 remain.
std::uint64_t RunTrace::first_kept_chunk() const {
    return ring_chunks_ != 0 && spilled_chunks_ > ring_chunks_ ? spilled_chunks_ - ring_chunks_ : 0;
}

std::uint64_t RunTrace::kept_events() const {
    // Counts what is still in the buffer, then adds the kept chunks from their stored event
    // counts, so nothing has to be read back.
    std::uint64_t kept = used() - buffer_extra_;
    for (std::uint64_t c = first_kept_chunk(); c < spilled_chunks_; ++c) {
        kept += chunk_events_[ring_chunks_ != 0 ? c % ring_chunks_ : c];
    }
    return kept;
}

// Noted slots back to events: a short one's begin is where the one before it ended, plus
// its gap; a long one has its begin and duration whole. Calls `visit` until it returns
// false; returns whether it never did.
template <class Visit>
bool RunTrace::decode(const std::uint64_t* slots, std::size_t count, std::uint64_t start,
                      Visit& visit) {
    // Short events hold no absolute time, so the slots have to be read in order from the chunk's
    // beginning, and `last` carried along from one to the next.
    std::uint64_t last = start;
    for (std::size_t k = 0; k < count;) {
        const std::uint64_t slot = slots[k];
        const auto packed = static_cast<std::uint32_t>(slot);
        if ((packed & 3u) == static_cast<unsigned>(Kind::none)) {
            ++k;
            continue;
        }
        Event e{};
        e.packed = packed;
        if ((slot & kLongMark) == kLongMark) {
            // note_long() never splits an event across chunks, so one that is cut off means
            // damaged data and is treated as a failed write.
            if (k + 3 > count) {
                failed_write_ = true;
                return false;
            }
            e.begin = slots[k + 1];
            e.duration = static_cast<std::uint32_t>(slots[k + 2]);
            k += 3;
        } else {
            // If the event before ended at 1000, a gap of 5 and a length of 9 put this one at
            // 1005, and `last` becomes 1014.
            e.begin = last + (slot >> 32 & 0xffff);
            e.duration = static_cast<std::uint32_t>(slot >> 48);
            ++k;
        }
        last = e.begin + e.duration;
        if (!visit(e)) {
            return false;
        }
    }
    return true;
}

// Goes through the kept events in the order they were noted: the spilled chunks from the oldest
// on, then what is still in the buffer. It changes no slot, so the writers call it several times,
// first to measure and then to write. Each pass reads the temporary file again.
template <class Visit>
void RunTrace::for_each_kept(Visit&& visit) {
    const std::uint64_t first = first_kept_chunk();
    if (spilled_chunks_ > first) {
        std::vector<std::uint64_t> chunk(chunk_);
        for (std::uint64_t c = first; c < spilled_chunks_; ++c) {
            const std::uint64_t slot = ring_chunks_ != 0 ? c % ring_chunks_ : c;
            const auto bytes = static_cast<ssize_t>(chunk_ * sizeof(std::uint64_t));
            if (::pread(::fileno(spilled_.get()), chunk.data(), static_cast<std::size_t>(bytes),
                        static_cast<off_t>(slot * chunk_ * sizeof(std::uint64_t))) != bytes) {
                // A short or failed read ends the pass. The mark makes finish() throw, so an
                // incomplete trace is not passed off as whole.
                failed_write_ = true;
                return;
            }
            // Leaves the whole function, as the visitor wants no more events; the buffer's must
            // not follow.
            if (!decode(chunk.data(), chunk_, chunk_starts_[slot], visit)) {
                return;
            }
        }
    }
    decode(buffer_.data(), used(), buffer_start_, visit);
}

// Builds the constant text of events once, so that writing an event is a few copies: a head per
// block with its name escaped, and a tail per combination of causes and failure. tick_ns_ has to
// be set already, as the longest times are converted at the end.
void RunTrace::make_pieces() {
    pieces_.clear();
    block_heads_.clear();
    const auto add_piece = [this](const std::string& text) {
        // An offset and not a pointer, because pieces_ may move as it grows.
        const Piece piece{static_cast<std::uint32_t>(pieces_.size()),
                          static_cast<std::uint32_t>(text.size())};
        pieces_.insert(pieces_.end(), text.begin(), text.end());
        // Pads to a multiple of kBlock, with a whole extra block when the text is one already. If
        // kBlock were 16, 40 characters would get 8 more. put_piece() reads whole blocks and
        // relies on this.
        pieces_.resize(pieces_.size() + (kBlock - text.size() % kBlock));
        return piece;
    };
    std::size_t longest_head = std::max(kBusHead.size(), kTimerHead.size()) + kTs.size();
    for (const std::string& path : paths_) {
        std::string head = "{\"name\":";
        codec::append_json_string(head, path);
        // The head already ends with kTs, unlike those of buses and timers, where format() adds
        // it.
        block_heads_.push_back(add_piece(head + ",\"cat\":\"block\"," + std::string(kTs)));
        longest_head = std::max<std::size_t>(longest_head, block_heads_.back().size);
    }
    std::size_t longest_tail = kBusTail.size() + 12;  // a count and "}}"
    for (unsigned causes = 0; causes < 16; ++causes) {
        for (const bool failed : {false, true}) {
            const std::string tail = ",\"pid\":1,\"tid\":1,\"args\":{\"trigger\":\"" +
                                     trigger_text(causes) + "\"" +
                                     (failed ? ",\"exception\":true" : "") + "}}";
            // Two tails for each of the 16 sets of causes, the failed one second. Causes 3 with a
            // failure are at index 7, and format() and text_size() look them up by the same sum.
            block_tails_[causes * 2 + (failed ? 1 : 0)] = add_piece(tail);
            longest_tail = std::max(longest_tail, tail.size());
        }
    }
    // The times of the latest start and the longest run are the longest there are: no
    // event begins after the latest end noted, and none that is short is longer than its
    // bound.
    const std::uint64_t latest = std::max(latest_, notes_.last);
    // An upper bound and not the length of one actual event, since the longest head, times and
    // tail may come from different ones. write_json() sizes its buffer by it and tests with it
    // whether the limit can be exceeded.
    longest_text_ =
        longest_head +
        microseconds_size(ns_of(latest > origin_stamp_ ? latest - origin_stamp_ : 0)) +
        kDur.size() +
        microseconds_size(ns_of(std::max<std::uint32_t>(longest_duration_, kShortMax))) +
        longest_tail;
}

inline char* RunTrace::put_piece(char* out, Piece piece) const {
    const char* from = pieces_.data() + piece.offset;
    // Copies of a fixed size are cheap but run past the piece: with a kBlock of 16, a piece of 20
    // copies 32 bytes and returns out + 20. The next write covers the surplus, and the output
    // needs up to a block of spare room.
    for (std::uint32_t k = 0; k < piece.size; k += kBlock) {
        std::memcpy(out + k, from + k, kBlock);
    }
    return out + piece.size;
}

inline std::uint64_t RunTrace::ns_of(std::uint64_t ticks) const {
    // Works from tick_ns_ as fixed by finish() and drops the fraction. Before that tick_ns_ is
    // zero, so code that runs earlier uses duration_of() instead.
    return static_cast<std::uint64_t>(static_cast<double>(ticks) * tick_ns_);
}

// Writes one event without the separator and returns its end. No bound is checked: the caller
// leaves room for longest_text_ and a further kBlock. An event that began before the origin is
// shown at time 0.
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
        case Kind::none:  // padding, never read back as an event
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
            // Ten characters hold the largest 32-bit number, 4294967295, so the conversion cannot
            // run out of room.
            out = std::to_chars(out, out + 10, id).ptr;
            return put(out, "}}");
        case Kind::timer:
            return put(out, kTimerTail);
        case Kind::none:
            break;
    }
    return out;
}

// The length format() would give, without writing anything. write_json() uses it to choose how
// many of the oldest events to leave out.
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
        case Kind::none:
            break;
    }
    return size;
}

// Writes the trace once and closes the file; later calls return at once. Without a trace file
// nothing happens. An error is thrown after the file is closed and the temporary file is gone.
void RunTrace::finish() {
    if (!file_ || finished_) {
        return;
    }
    // Fixed before any time is converted, so that all events of the file use the same ratio.
    tick_ns_ = ns_per_tick();
    // Set before the writing starts, so the destructor does not try again after an exception.
    finished_ = true;
    std::FILE* f = file_.get();
    // Blocks taken for about what the events take make the writes cheaper (see spill());
    // those past the end are given back once it is written.
    std::uint64_t expected =
        kept_events() * (format_ == Format::perfetto ? kTypicalPackets : kTypicalText);
    if (limit_ != 0) {
        expected = std::min(expected, limit_);
    }
    // FALLOC_FL_KEEP_SIZE reserves blocks without making the file longer. It may fail, for
    // instance where the file system has no support for it, and then there is nothing to trim
    // afterwards.
    const bool allocated = std::fflush(f) == 0 && ::fallocate(::fileno(f), FALLOC_FL_KEEP_SIZE, 0,
                                                              static_cast<off_t>(expected)) == 0;
    if (format_ == Format::perfetto) {
        write_perfetto();
    } else {
        write_json();
    }
    spilled_.reset();
    // Later events are counted, not noted.
    notes_.next = nullptr;
    // With both pointers null, note() falls through to note_long(), which returns at once. The
    // buffer they pointed into is released on the next line.
    notes_.end = nullptr;
    buffer_ = {};
    buffer_extra_ = 0;
    // fwrite() and fputs() results are not looked at where they are called; the stream remembers
    // an error and ferror() brings it up here.
    bool failed = failed_write_ || std::fflush(f) != 0 || std::ferror(f) != 0;
    if (allocated && !failed) {
        // The reserved blocks did not count towards the size, so the end found here is that of the
        // data. Setting the same size again releases what lies beyond it.
        const off_t size = ::lseek(::fileno(f), 0, SEEK_END);
        failed = size < 0 || ::ftruncate(::fileno(f), size) != 0;
    }
    // Saved now because fclose() may change errno.
    const int error = errno;
    // release() hands the file over, so file_ does not close it again. fclose() stands first in
    // the condition so that it also runs after an earlier failure, and its own error counts, as
    // the last bytes may be written there.
    if (std::fclose(file_.release()) != 0 || failed) {
        throw std::runtime_error("cannot write " + file_name_ + ": " + std::strerror(error));
    }
}

void RunTrace::write_json() {
    make_pieces();
    const std::uint64_t kept = kept_events();
    // The oldest kept events that do not fit go too; sizes are only summed when they may not.
    std::uint64_t skip = 0;
    // If every kept event fits at its longest, no sizes are needed. Otherwise one pass adds up the
    // exact sizes and a second takes the oldest off until the total is within the limit, counting
    // them in `skip`.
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
    // Events lost when the ring wrapped and events left out just now are reported as one number.
    dropped_ = overwritten_ + skip;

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
    // Twice the room of the longest event, if that is more than the usual buffer, so very long
    // block names still fit after a flush.
    std::vector<char> text(std::max(kOutputBuffer, 2 * room));
    char* out = text.data();
    std::uint64_t index = 0;
    std::uint64_t first_ns = 0;
    for_each_kept([&](const Event& e) {
        if (index++ < skip) {
            return true;
        }
        // The first event written gives the time for the marker of dropped events below.
        if (written_ == 0) {
            first_ns = ns_of(e.begin > origin_stamp_ ? e.begin - origin_stamp_ : 0);
        }
        // Flushes while a longest event still fits, counting the bytes that put_piece() copies
        // past its end.
        if (static_cast<std::size_t>(text.data() + text.size() - out) < room) {
            std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), f);
            out = text.data();
        }
        out = put(format(e, out), kSeparator);
        ++written_;
        return true;
    });
    std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), f);
    if (dropped_ != 0) {
        // Where the trace now begins, marked in the timeline itself.
        char line[256];
        char* end = put(line,
                        "{\"name\":\"earlier events dropped\",\"cat\":\"trace\",\"ph\":"
                        "\"i\",\"s\":\"g\",\"ts\":");
        // The marker is written after the events, but its time is that of the first one kept;
        // viewers place it by time and not by its position in the file.
        end = put_microseconds(end, first_ns);
        std::snprintf(end, static_cast<std::size_t>(line + sizeof line - end),
                      ",\"pid\":1,\"tid\":1,\"args\":{\"dropped\":%" PRIu64
                      ",\"limit_bytes\":%" PRIu64 "}},\n",
                      dropped_, limit_);
        std::fputs(line, f);
    }
    // Each line before this ends with a comma. These two entries come last, without a comma after
    // the second, so the array is valid JSON even when no event was kept.
    std::fputs(
        "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,"
        "\"args\":{\"name\":\"vistrel-run\"}},\n"
        "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,"
        "\"args\":{\"name\":\"loop\"}}\n]}\n",
        f);
}

std::uint64_t RunTrace::boot_ns_of(std::uint64_t stamp) const {
    // Shifts a stamp onto the boot clock by its distance from the origin; one from before the
    // origin becomes the origin.
    return origin_boot_ns_ + ns_of(stamp > origin_stamp_ ? stamp - origin_stamp_ : 0);
}

// Writes a head with all names and defaults, then two packets per event, its begin and its end.
// The head has to name the blocks used, so which events are kept is decided before anything is
// written.
void RunTrace::write_perfetto() {
    std::FILE* f = file_.get();
    const std::uint64_t kept = kept_events();

    // The head: the sequence's defaults and interned names, its clocks, its tracks.
    const auto entry = [](std::uint64_t iid, std::string_view name) {
        Message m;
        m.uint(pf::iid, iid).bytes(pf::name, name);
        return m;
    };
    const auto entry_size = [&](std::uint32_t id) -> std::uint64_t {
        const std::size_t size =
            entry(kFirstBlockName + std::uint64_t{id}, paths_[id]).text().size();
        // The size of a name within the interned data: one byte for the key, the entry's length,
        // then the entry.
        return 1 + varint_size(size) + size;
    };
    // Tells head() which block names to include. It begins all false, is filled with the blocks
    // that have run, and is cut down again if events are left out.
    std::vector<bool> named(paths_.size(), false);
    const auto head = [&] {
        Message interned;
        for (const auto& [iid, name] : {std::pair{kBlockCategory, "block"},
                                        {kBusCategory, "bus"},
                                        {kTimerCategory, "timer"},
                                        {kTraceCategory, "trace"}}) {
            interned.message(pf::event_categories, entry(iid, name));
        }
        for (const auto& [iid, name] : {std::pair{kBusName, "bus dispatch"},
                                        {kTimerName, "timer"},
                                        {kDroppedName, "earlier events dropped"}}) {
            interned.message(pf::event_names, entry(iid, name));
        }
        // The id here has to be the one put_begin_fields() writes for the same block.
        for (std::uint32_t id = 0; id < named.size(); ++id) {
            if (named[id]) {
                interned.message(pf::event_names,
                                 entry(kFirstBlockName + std::uint64_t{id}, paths_[id]));
            }
        }
        for (const auto& [iid, name] : {std::pair{kTrigger, "trigger"},
                                        {kException, "exception"},
                                        {kMessages, "messages"},
                                        {kDropped, "dropped"},
                                        {kLimitBytes, "limit_bytes"}}) {
            interned.message(pf::debug_annotation_names, entry(iid, name));
        }
        // Ids start at 1 because interning treats 0 as no id, so the text for causes 5 has the id
        // 6.
        for (unsigned causes = 0; causes < 16; ++causes) {
            interned.message(pf::debug_annotation_string_values,
                             entry(1 + causes, trigger_text(causes)));
        }
        Message defaults;
        // Given once for the sequence, so that an event packet need not name its clock or its
        // track.
        defaults.uint(pf::timestamp_clock_id, pf::events_clock)
            .message(pf::track_event_defaults,
                     Message().uint(pf::default_track_uuid, kThreadTrack));
        Message state;
        // This packet has to come first. It declares a fresh state and fills it, and the packets
        // that follow refer to it.
        state.uint(pf::trusted_packet_sequence_id, 1)
            .uint(pf::sequence_flags, pf::incremental_state_cleared)
            .uint(pf::first_packet_on_sequence, 1)
            .message(pf::trace_packet_defaults, defaults)
            .message(pf::interned_data, interned);
        // Event times are on the boot clock, as deltas from the one before.
        Message clocks;
        // Both clocks are given the same value at the same moment. The events' clock thus starts
        // at origin_boot_ns_, the value from which last_ns below starts counting deltas.
        clocks
            .message(pf::clocks, Message()
                                     .uint(pf::clock_id, pf::boot_clock)
                                     .uint(pf::clock_timestamp, origin_boot_ns_))
            .message(pf::clocks, Message()
                                     .uint(pf::clock_id, pf::events_clock)
                                     .uint(pf::clock_timestamp, origin_boot_ns_)
                                     .uint(pf::is_incremental, 1));
        Message clock;
        clock.uint(pf::trusted_packet_sequence_id, 1).message(pf::clock_snapshot, clocks);
        Message process;
        process.uint(pf::trusted_packet_sequence_id, 1)
            .message(
                pf::track_descriptor,
                Message()
                    .uint(pf::uuid, kProcessTrack)
                    .message(pf::process,
                             Message().uint(pf::pid, 1).bytes(pf::process_name, "vistrel-run")));
        Message thread;
        thread.uint(pf::trusted_packet_sequence_id, 1)
            .message(pf::track_descriptor,
                     Message()
                         .uint(pf::uuid, kThreadTrack)
                         .uint(pf::parent_uuid, kProcessTrack)
                         .message(pf::thread, Message()
                                                  .uint(pf::pid, 1)
                                                  .uint(pf::tid, 1)
                                                  .bytes(pf::thread_name, "loop")));
        Message trace;
        trace.message(pf::trace_packet, state)
            .message(pf::trace_packet, clock)
            .message(pf::trace_packet, process)
            .message(pf::trace_packet, thread);
        return trace.text();
    };
    // Room for a name's entry to lengthen the size of the message around it.
    const std::uint64_t head_fixed = head().size() + 20;
    std::uint64_t names = 0;
    for (std::uint32_t id = 0; id < paths_.size(); ++id) {
        named[id] = totals_[id].named;
        names += named[id] ? entry_size(id) : 0;
    }

    // The oldest kept events that do not fit go too, with the names only they used; sizes
    // are only summed when they may not fit. Each is bounded from above: a run that holds
    // others (begun before the one before it ended) as if its delta were the longest.
    std::uint64_t skip = 0;
    if (limit_ != 0 && head_fixed + names + kept * kLongestPackets + kLongestInstant > limit_) {
        std::vector<std::uint64_t> uses(paths_.size(), 0);
        std::uint64_t previous_end = 0;
        // Encodes the event into a scratch buffer to learn its size. A delta of UINT64_MAX takes
        // the full ten bytes of a varint, so it stands in for one that cannot be known before the
        // events are put in order.
        const auto bound = [&](const Event& e) -> std::uint64_t {
            const std::uint64_t begin = boot_ns_of(e.begin);
            const std::uint64_t end = boot_ns_of(e.begin + e.duration);
            char scratch[2 * kLongestPackets];
            char* out = put_begin(scratch, e.packed,
                                  begin >= previous_end ? begin - previous_end : UINT64_MAX);
            out = put_end(out, end - begin);
            previous_end = std::max(previous_end, end);
            return static_cast<std::uint64_t>(out - scratch);
        };
        std::uint64_t total = 0;
        for_each_kept([&](const Event& e) {
            total += bound(e);
            if ((e.packed & 3u) == 0) {
                ++uses[e.packed >> 7];
            }
            return true;
        });
        names = 0;
        for (std::uint32_t id = 0; id < paths_.size(); ++id) {
            // A block whose events were all overwritten in the ring no longer needs its name.
            named[id] = uses[id] != 0;
            names += named[id] ? entry_size(id) : 0;
        }
        // The first kept event's delta, from the clock's start, may be the longest.
        const auto fits = [&] {
            return head_fixed + names + total + kLongestInstant + 10 <= limit_;
        };
        // Reset so that the second pass gets the same bound for each event as the first one added;
        // otherwise the subtraction would not match the sum.
        previous_end = 0;
        for_each_kept([&](const Event& e) {
            if (fits()) {
                return false;
            }
            total -= bound(e);
            // When the last event of a block goes, its name goes from the head as well, which may
            // itself bring the size under the limit.
            if ((e.packed & 3u) == 0 && --uses[e.packed >> 7] == 0) {
                named[e.packed >> 7] = false;
                names -= entry_size(e.packed >> 7);
            }
            ++skip;
            return true;
        });
    }
    dropped_ = overwritten_ + skip;
    // Built a second time, now that `named` holds just the blocks whose events are written.
    const std::string head_bytes = head();
    std::fwrite(head_bytes.data(), 1, head_bytes.size(), f);

    // Packets go out in the order of their times: a run noted after the runs it held (it
    // ends after them) has its begin put back before theirs, among the boundaries held back
    // (kHeld); one that holds more than those begins where the written ones end.
    struct Boundary {
        std::uint64_t ns;
        // Used by begins alone; ends and the marker of dropped events pass 0.
        std::uint32_t packed;
        enum : std::uint8_t { begin, end, dropped } what;
    };
    constexpr std::size_t kHeld = 4096;
    std::deque<Boundary> held;
    std::vector<char> text(kOutputBuffer);
    char* out = text.data();
    std::uint64_t last_ns = origin_boot_ns_;
    const auto emit = [&](const Boundary& b) {
        // Flushes while there is still room for two of the longest event's pairs of packets, more
        // than any one boundary writes.
        if (static_cast<std::size_t>(text.data() + text.size() - out) < 2 * kLongestPackets) {
            std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), f);
            out = text.data();
        }
        // A delta cannot be negative, so a boundary earlier than the last one written gets 0 and
        // shows at that one's time. last_ns does not step back either, as it follows the reader's
        // running sum.
        const std::uint64_t delta = b.ns > last_ns ? b.ns - last_ns : 0;
        last_ns = std::max(last_ns, b.ns);
        switch (b.what) {
            case Boundary::begin:
                out = put_begin(out, b.packed, delta);
                break;
            case Boundary::end:
                out = put_end(out, delta);
                break;
            case Boundary::dropped:
                out = put_dropped(out, delta, dropped_, limit_);
                break;
        }
    };
    std::uint64_t index = 0;
    std::uint64_t latest_end = 0;
    for_each_kept([&](const Event& e) {
        if (index++ < skip) {
            return true;
        }
        const std::uint64_t begin = boot_ns_of(e.begin);
        const std::uint64_t end = boot_ns_of(e.begin + e.duration);
        // Goes in ahead of the first kept event and at its time, so the marker stands where the
        // trace now begins.
        if (written_ == 0 && dropped_ != 0) {
            held.push_back({begin, 0, Boundary::dropped});
        }
        ++written_;
        // Without overlapping runs nothing has to be sorted, and `held` contains at most the
        // marker of dropped events.
        if (!held_others_) {
            // In order as they are: no run began before the one before it ended.
            for (const Boundary& b : held) {
                emit(b);
            }
            held.clear();
            emit({begin, e.packed, Boundary::begin});
            emit({end, 0, Boundary::end});
            return true;
        }
        // Walks back past the boundaries later than this begin. If a run from 10 to 20 is held and
        // one from 5 to 30 follows, its begin goes to the front and its end to the back: 5, 10,
        // 20, 30. A begin at the very time of an end goes after it, which keeps the two slices
        // apart.
        if (begin < latest_end) {
            auto at = held.end();
            while (at != held.begin() && std::prev(at)->ns > begin) {
                --at;
            }
            held.insert(at, {begin, e.packed, Boundary::begin});
        } else {
            held.push_back({begin, e.packed, Boundary::begin});
        }
        held.push_back({end, 0, Boundary::end});
        latest_end = std::max(latest_end, end);
        // Bounds the memory and the walk above. The front holds the earliest boundary, so that is
        // the one written out.
        while (held.size() > kHeld) {
            emit(held.front());
            held.pop_front();
        }
        return true;
    });
    for (const Boundary& b : held) {
        emit(b);
    }
    std::fwrite(text.data(), 1, static_cast<std::size_t>(out - text.data()), f);
}

// Gives the blocks in the order they first ran. The times come from ticks by duration_of(), so
// before finish() they rest on the ratio measured so far.
std::vector<RunTrace::BlockTotals> RunTrace::block_totals() const {
    std::vector<BlockTotals> out;
    out.reserve(first_run_order_.size());
    for (const std::uint32_t id : first_run_order_) {
        const Notes::Block& t = totals_[id];
        out.push_back({paths_[id], t.runs, t.failures, duration_of(t.ticks)});
    }
    return out;
}

}  // namespace Vistrel::runtime
