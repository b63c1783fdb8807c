/*
 * Decodes a trace in two layers: fields() splits one protobuf message into its fields, and read()
 * calls it again on each nested message it needs. read() walks the packets once in file order,
 * carrying the interning tables, the running clock and a stack of open slices, so an event can use
 * only what its own or an earlier packet defined. Within a packet the defaults, interned data,
 * clock snapshot and descriptor are applied before the event. Checks that need the whole file, for
 * open slices and for the track, come after the loop.
 */
#pragma once

// A small reader of the binary trace files RunTrace writes (Perfetto's TracePacket protobuf
// messages), written from the protobuf wire format and the public field numbers: what a
// consumer makes of them, as slices with their names, categories and args resolved through
// the interned data, on the times of the sequence's incremental clock. Throws
// std::runtime_error on anything malformed, or a slice ended that was never begun.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel_test::perfetto {

// Wire type 0 fills value and wire type 2 fills bytes; the other member keeps its default. The
// view points into the message given to fields(), so that buffer must outlive the Field.
struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    std::uint64_t value = 0;  // varint
    std::string_view bytes;   // length-delimited
};

// The fields of one message, in order.
inline std::vector<Field> fields(std::string_view message) {
    std::vector<Field> out;
    std::size_t at = 0;
    // Reads one base-128 number at `at` and moves past it, lowest seven bits first; a set top bit
    // means another byte follows. Bytes 0xAC 0x02 give 0x2C + (2 << 7) = 44 + 256 = 300.
    const auto varint = [&] {
        std::uint64_t value = 0;
        // The shifts are 0, 7, up to 63, which is ten bytes. The bound keeps the shift below 64,
        // where shifting a 64-bit value is undefined.
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (at == message.size()) {
                throw std::runtime_error("a varint runs past its message");
            }
            const auto byte = static_cast<unsigned char>(message[at++]);
            // The byte is widened to 64 bits before the shift; as a 32-bit value it would lose the
            // high groups of long numbers.
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80u) == 0) {
                return value;
            }
        }
        throw std::runtime_error("a varint longer than ten bytes");
    };
    while (at < message.size()) {
        // The key packs the field number above three bits of wire type: 0x0A is 10, so number 1
        // and wire type 2, the key in front of each packet.
        const std::uint64_t key = varint();
        Field f;
        f.number = static_cast<std::uint32_t>(key >> 3);
        f.wire_type = static_cast<std::uint32_t>(key & 7);
        if (f.number == 0) {
            throw std::runtime_error("field number 0");
        }
        if (f.wire_type == 0) {
            f.value = varint();
        } else if (f.wire_type == 2) {
            const std::uint64_t size = varint();
            // Compared with what is left rather than as at + size, which could wrap round for a
            // huge size. `at` never passes the end, so the subtraction cannot wrap.
            if (size > message.size() - at) {
                throw std::runtime_error("a length-delimited field runs past its message");
            }
            f.bytes = message.substr(at, size);
            at += size;
        } else {
            // Other wire types are refused rather than skipped, so a change in what the writer
            // emits fails the test that reads it.
            throw std::runtime_error("wire type " + std::to_string(f.wire_type) + " not written");
        }
        out.push_back(f);
    }
    return out;
}

// Also used for an instant, whose end_ns stays 0 and whose depth counts the slices open when it
// happened.
struct Slice {
    std::string name;
    std::string category;
    std::uint64_t begin_ns = 0;
    std::uint64_t end_ns = 0;
    unsigned depth = 0;                       // slices open around it on the track
    std::map<std::string, std::string> args;  // values as text: "input", "7", "true"
};

struct Trace {
    std::vector<Slice> slices;    // in the order they began
    std::vector<Slice> instants;  // likewise
    std::string process_name;
    std::string thread_name;
    std::uint64_t packets = 0;
};

// Returns a Trace only when the whole file passes; otherwise the exception leaves nothing behind.
// An empty file throws as well, since it sets no default track.
inline Trace read(std::string_view file) {
    Trace trace;
    // One table for each kind of interned string, because ids are unique only within a kind: id 1
    // may be both a name and a category.
    std::map<std::uint64_t, std::string> names, categories, annotation_names, string_values;
    bool cleared = false;
    bool have_clock = false;
    std::uint64_t clock = 0;
    std::uint64_t default_track = 0;
    std::uint64_t thread_track = 0;
    std::vector<std::size_t> open;  // indexes of slices begun and not ended
    // Adds one entry, field 1 being the id and field 2 the text. Id 0 counts as absent, and
    // emplace refuses an id already in the table, so a redefinition throws even when the text is
    // the same.
    const auto interned = [](std::map<std::uint64_t, std::string>& into, std::string_view entry) {
        std::uint64_t iid = 0;
        std::string name;
        for (const Field& f : fields(entry)) {
            if (f.number == 1) {
                iid = f.value;
            } else if (f.number == 2) {
                name = f.bytes;
            }
        }
        if (iid == 0 || !into.emplace(iid, name).second) {
            throw std::runtime_error("interned entry with no iid or one used twice");
        }
    };
    // Returns a copy, so the strings put in a Slice do not depend on the tables, which go when
    // read() returns.
    const auto lookup = [](const std::map<std::uint64_t, std::string>& in, std::uint64_t iid) {
        const auto it = in.find(iid);
        if (it == in.end()) {
            throw std::runtime_error("interned id " + std::to_string(iid) + " never defined");
        }
        return it->second;
    };
    // The file is itself parsed as one message whose repeated field 1 holds the packets.
    for (const Field& packet_field : fields(file)) {
        if (packet_field.number != 1 || packet_field.wire_type != 2) {
            throw std::runtime_error("a trace holds only packets (field 1)");
        }
        ++trace.packets;
        std::uint64_t timestamp = 0;
        bool has_timestamp = false;
        std::uint64_t sequence = 0, flags = 0;
        std::string_view event, interned_data, defaults, snapshot, descriptor;
        // The nested messages are only noted here and decoded below in a fixed order, so the order
        // of the fields within a packet does not matter.
        for (const Field& f : fields(packet_field.bytes)) {
            switch (f.number) {
                case 8:
                    timestamp = f.value;
                    has_timestamp = true;
                    break;
                case 10:
                    sequence = f.value;
                    break;
                case 13:
                    flags = f.value;
                    break;
                case 11:
                    event = f.bytes;
                    break;
                case 12:
                    interned_data = f.bytes;
                    break;
                case 59:
                    defaults = f.bytes;
                    break;
                case 6:
                    snapshot = f.bytes;
                    break;
                case 60:
                    descriptor = f.bytes;
                    break;
                case 87:
                    break;  // first_packet_on_sequence
                default:
                    throw std::runtime_error("packet field " + std::to_string(f.number) +
                                             " not written");
            }
        }
        // A packet without a sequence id reads as 0 and is refused too.
        if (sequence != 1) {
            throw std::runtime_error("a packet off the one sequence");
        }
        // Stays set once seen: one packet with this bit lets later events pass the state check
        // below.
        if ((flags & 1) != 0) {
            cleared = true;
        }
        if (!defaults.empty()) {
            for (const Field& f : fields(defaults)) {
                if (f.number == 58 && f.value != 64) {
                    throw std::runtime_error("events are not on clock 64");
                }
                // Both levels use number 11: the outer one holds the track event defaults, the
                // inner one the track that events without their own belong to.
                if (f.number == 11) {
                    for (const Field& d : fields(f.bytes)) {
                        if (d.number == 11) {
                            default_track = d.value;
                        }
                    }
                }
            }
        }
        // Entries go in before this packet's event is decoded, so an event may use ids its own
        // packet defines.
        if (!interned_data.empty()) {
            for (const Field& f : fields(interned_data)) {
                switch (f.number) {
                    case 1:
                        interned(categories, f.bytes);
                        break;
                    case 2:
                        interned(names, f.bytes);
                        break;
                    case 3:
                        interned(annotation_names, f.bytes);
                        break;
                    case 29:
                        interned(string_values, f.bytes);
                        break;
                    default:
                        throw std::runtime_error("interned field not written");
                }
            }
        }
        if (!snapshot.empty()) {
            // Clock id to its value and whether it counts in increments.
            std::map<std::uint64_t, std::pair<std::uint64_t, bool>> clocks;
            for (const Field& f : fields(snapshot)) {
                std::uint64_t id = 0, value = 0;
                bool incremental = false;
                for (const Field& c : fields(f.bytes)) {
                    if (c.number == 1)
                        id = c.value;
                    if (c.number == 2)
                        value = c.value;
                    if (c.number == 3)
                        incremental = c.value != 0;
                }
                clocks[id] = {value, incremental};
            }
            // Clock 64 must be incremental and start at the value of clock 6, so that the sums
            // made from it are boot clock times. The count() tests come first because operator[]
            // would insert a missing clock.
            if (clocks.count(64) == 0 || !clocks[64].second || clocks.count(6) == 0 ||
                clocks[6].first != clocks[64].first) {
                throw std::runtime_error("no incremental clock 64 set against the boot clock");
            }
            // Assigned, not added: a later snapshot sets the clock anew.
            clock = clocks[64].first;
            have_clock = true;
        }
        if (!descriptor.empty()) {
            std::uint64_t uuid = 0;
            for (const Field& f : fields(descriptor)) {
                if (f.number == 1) {
                    uuid = f.value;
                }
                if (f.number == 3 || f.number == 4) {
                    for (const Field& d : fields(f.bytes)) {
                        if (f.number == 3 && d.number == 6)
                            trace.process_name = d.bytes;
                        if (f.number == 4 && d.number == 5)
                            trace.thread_name = d.bytes;
                    }
                    // Only a descriptor with a thread part gives the thread's track. It takes the
                    // uuid read so far, so field 1 has to come before field 4 in the descriptor.
                    if (f.number == 4) {
                        thread_track = uuid;
                    }
                }
            }
        }
        if (event.empty()) {
            continue;
        }
        // has_timestamp is kept apart from the value because a delta of 0 is valid, for two events
        // in the same nanosecond.
        if (!cleared || !have_clock || (flags & 2) == 0 || !has_timestamp) {
            throw std::runtime_error("an event before the sequence's state, or without a time");
        }
        // Each timestamp is the distance from the event before: after a snapshot at 1000,
        // timestamps 5, 0 and 20 give 1005, 1005 and 1025.
        clock += timestamp;
        Slice slice;
        slice.begin_ns = clock;
        std::uint64_t type = 0;
        for (const Field& f : fields(event)) {
            switch (f.number) {
                case 9:
                    type = f.value;
                    break;
                case 10:
                    slice.name = lookup(names, f.value);
                    break;
                case 3:
                    slice.category = lookup(categories, f.value);
                    break;
                // One annotation: a name id with a bool (2), an unsigned number (3) or an interned
                // string (17). A key given twice in an event keeps its last value.
                case 4: {
                    std::string key, value;
                    for (const Field& a : fields(f.bytes)) {
                        if (a.number == 1)
                            key = lookup(annotation_names, a.value);
                        if (a.number == 2)
                            value = a.value != 0 ? "true" : "false";
                        if (a.number == 3)
                            value = std::to_string(a.value);
                        if (a.number == 17)
                            value = lookup(string_values, a.value);
                    }
                    slice.args[key] = value;
                    break;
                }
                default:
                    throw std::runtime_error("track event field not written");
            }
        }
        // Taken before the push, so an outermost slice has depth 0, one inside it 1, and an
        // instant inside both 2.
        slice.depth = static_cast<unsigned>(open.size());
        if (type == 1) {
            // Indexes rather than pointers, as trace.slices may move its elements when it grows.
            open.push_back(trace.slices.size());
            trace.slices.push_back(slice);
        } else if (type == 2) {
            if (open.empty()) {
                throw std::runtime_error("a slice ended that was never begun");
            }
            // An end event names no slice: it closes the one begun last, and only its time is
            // used.
            trace.slices[open.back()].end_ns = clock;
            open.pop_back();
        } else if (type == 3) {
            trace.instants.push_back(slice);
        } else {
            throw std::runtime_error("track event type " + std::to_string(type));
        }
    }
    if (!open.empty()) {
        throw std::runtime_error("slices begun and never ended");
    }
    // Compared after the loop, so the defaults and the descriptor may come in either order. 0
    // means that one of them never came.
    if (default_track == 0 || default_track != thread_track) {
        throw std::runtime_error("events are not on the thread's track");
    }
    return trace;
}

}  // namespace vistrel_test::perfetto
