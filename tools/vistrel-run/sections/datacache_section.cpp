// The "datacache" section: sets up the simulated datacache devices for the run, writes
// records into their caches before the blocks are built or before given frames, and prints
// what the caches hold after the run (for instance what a writer block stored).
//
//   "datacache": {
//       "channels": [0],               devices that exist without caches of their own
//       "caches": [                    caches, as the process that writes them would make them
//           {"name": "optics", "channel": 0, "signature": "ffiii", "capacity": 16},
//           {"name": "blob", "record_size": 24}          size only: no records written
//       ],
//       "records": [                   written in this order
//           {"cache": "optics", "value": [62.5, 35.0, 0, 0, 0]},
//           {"cache": "optics", "frame": 3, "value": [40.0, 22.5, 0, 0, 0]},
//           {"cache": "motion_stat", "frame": 1, "values": [[1, 2, 3], [-1, 0, 32767]],
//            "step_us": 1000},
//           {"cache": "optics", "time": [5, 0], "value": [...]}
//       ],
//       "faults": [                    before frame N (without "frame": before the blocks
//                                      are built), the next count requests of a kind fail
//           {"frame": 4, "request": "read", "errno": "EIO", "count": 1},
//           {"request": "register", "errno": "ENOENT"}
//       ],
//       "read_back": [                 printed after the run
//           {"name": "sensor_data", "channel": 0, "signature": "iiii"}
//       ]
//   }
//
// A record's fields are given as the JSON form of the cache's signature (no s, v or a
// members: a cache record holds no pointers); a record_size larger than the signature's
// pads with zero bytes. A record without "frame" is written before the blocks are built,
// by default at time [0, 1]; one with "frame" before that frame is published, by default at
// the frame's time. "values" writes several records, each "step_us" microseconds after the
// one before. Requests: "open", "register", "get_details", "create", "write", "read",
// "read_chunk"; errno as a name (EAGAIN, EIO, ...) or a number.
//
// After the run, one line per read-back cache:
//   {"section": "datacache", "channel": 0, "cache": "sensor_data",
//    "records": [{"time": [s, us], "value": [...]}, ...]}
// or, when the cache does not exist, "error": "no such cache" instead of "records".

#include <errno.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "datacache_driver/datacache_driver.h"
#include "datacache_standin/control.h"
#include "frame_schedule.h"
#include "json_checks.h"
#include "scenario.h"
#include "sections.h"
#include "vistrel/record_codec.h"

namespace {

using datacache_driver::DATACACHE_MAX_NAME_LEN;
using nlohmann::json;
using Vistrel::codec::Layout;
using Vistrel::runner::bad;
using Vistrel::runner::each_item;
using Vistrel::runner::object_of;
using Vistrel::runner::only_keys;
namespace standin = datacache_standin;

std::int64_t integer_in(const json& value, std::int64_t low, std::int64_t high,
                        const std::string& where) {
    if (!value.is_number_integer()) {
        bad(where, "must be an integer");
    }
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
        bad(where, "must be at most " + std::to_string(high));
    }
    const auto v = value.get<std::int64_t>();
    if (v < low || v > high) {
        bad(where, "must be from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return v;
}

int channel_of(const json& object, const std::string& where) {
    if (!object.contains("channel")) {
        return 0;
    }
    return static_cast<int>(integer_in(object["channel"], std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max(), where + ".\"channel\""));
}

std::string name_of(const json& object, const char* key, const std::string& where) {
    if (!object.contains(key) || !object[key].is_string()) {
        bad(where, std::string("needs \"") + key + "\": a cache name");
    }
    const auto name = object[key].get<std::string>();
    if (name.empty() || name.size() >= DATACACHE_MAX_NAME_LEN ||
        name.find('\0') != std::string::npos) {
        bad(where,
            "a cache name has 1 to " + std::to_string(DATACACHE_MAX_NAME_LEN - 1) + " characters");
    }
    return name;
}

// A cache record is copied as bytes between processes, so it cannot point anywhere.
void check_flat(const Layout& layout, const std::string& where) {
    switch (layout.kind()) {
        case Layout::Kind::String:
        case Layout::Kind::Vector:
        case Layout::Kind::Array:
            bad(where, "a cache record cannot hold s, v or a members");
        case Layout::Kind::Record:
            for (const auto& member : layout.members()) {
                check_flat(member.layout, where);
            }
            return;
        default:
            return;
    }
}

Layout flat_layout(const json& signature, const std::string& where) {
    if (!signature.is_string()) {
        bad(where, "must be a signature string such as \"ffiii\"");
    }
    try {
        Layout layout = Layout::parse(signature.get<std::string>());
        check_flat(layout, where);
        return layout;
    } catch (const Vistrel::codec::SignatureError& e) {
        bad(where, e.what());
    }
}

datacache_driver::timeval time_of(const json& value, const std::string& where) {
    if (!value.is_array() || value.size() != 2) {
        bad(where, "must be [seconds, microseconds]");
    }
    return {integer_in(value[0], std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), where + "[0]"),
            integer_in(value[1], std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), where + "[1]")};
}

int errno_of(const json& value, const std::string& where) {
    static const std::map<std::string, int> names = {
        {"EAGAIN", EAGAIN}, {"EIO", EIO},       {"ENOENT", ENOENT}, {"EINVAL", EINVAL},
        {"ENODEV", ENODEV}, {"ENOSPC", ENOSPC}, {"EBADF", EBADF},   {"EACCES", EACCES},
        {"EPERM", EPERM},   {"ENOMEM", ENOMEM}, {"EBUSY", EBUSY},   {"ENOTTY", ENOTTY},
    };
    if (value.is_string()) {
        const auto it = names.find(value.get<std::string>());
        if (it == names.end()) {
            bad(where, "unknown errno name \"" + value.get<std::string>() + "\"");
        }
        return it->second;
    }
    return static_cast<int>(integer_in(value, 1, 4095, where));
}

standin::Op op_of(const json& value, const std::string& where) {
    static const std::map<std::string, standin::Op> names = {
        {"open", standin::Op::open},
        {"register", standin::Op::register_cache},
        {"get_details", standin::Op::get_details},
        {"create", standin::Op::create},
        {"write", standin::Op::write},
        {"read", standin::Op::read},
        {"read_chunk", standin::Op::read_chunk},
    };
    if (!value.is_string() || names.count(value.get<std::string>()) == 0) {
        bad(where, "must be one of open, register, get_details, create, write, read, read_chunk");
    }
    return names.at(value.get<std::string>());
}

std::optional<std::uint64_t> frame_of(const json& object, const std::string& where) {
    if (!object.contains("frame")) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(integer_in(
        object["frame"], 0, std::numeric_limits<std::int64_t>::max(), where + ".\"frame\""));
}

struct CacheSpec {
    int channel;
    std::string name;
    std::uint32_t record_size;
    std::uint32_t capacity;
    std::optional<Layout> layout;
};

struct RecordBatch {
    int channel;
    std::string cache;
    std::optional<std::uint64_t> frame;
    std::optional<datacache_driver::timeval> time;  // else [0, 1] or the frame's time
    std::int64_t step_us = 0;
    std::vector<std::vector<unsigned char>> records;
};

struct FaultSpec {
    std::optional<std::uint64_t> frame;  // none: armed before the blocks are built
    standin::Op op;
    unsigned count;
    int error;
};

struct ReadBack {
    int channel;
    std::string name;
    Layout layout;
};

class DatacacheSection : public Vistrel::runner::Section {
  public:
    explicit DatacacheSection(const json& value) {
        object_of(value, {"channels", "caches", "records", "faults", "read_back"}, "datacache");
        if (value.contains("channels")) {
            each_item(
                value["channels"], "\"channels\"",
                [this](const json& channel, const std::string& where) {
                    channels_.insert(
                        static_cast<int>(integer_in(channel, std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max(), where)));
                },
                "must be an array of channel numbers");
        }
        for_each(value, "caches",
                 [this](const json& c, const std::string& where) { parse_cache(c, where); });
        for_each(value, "records",
                 [this](const json& r, const std::string& where) { parse_records(r, where); });
        for_each(value, "faults",
                 [this](const json& f, const std::string& where) { parse_fault(f, where); });
        for_each(value, "read_back",
                 [this](const json& r, const std::string& where) { parse_read_back(r, where); });
    }

    void before_blocks(Vistrel::runner::RunContext&) override {
        for (int channel : channels_) {
            standin::enable_channel(channel);
        }
        // Before the caches too: a block's constructor opens, registers, asks the details
        // or creates, and these are the faults that show a block failing or running inert.
        for (const auto& f : faults_) {
            if (!f.frame) {
                standin::fail_next(f.op, f.count, f.error);
            }
        }
        for (const auto& c : caches_) {
            standin::create_cache(c.channel, c.name, c.record_size, c.capacity);
        }
        for (const auto& batch : batches_) {
            if (!batch.frame) {
                write(batch, batch.time.value_or(datacache_driver::timeval{0, 1}));
            }
        }
    }

    // Looked up by frame: a soak's file holds thousands of them and runs millions of frames.
    void before_frame(const Vistrel::runner::FrameInfo& frame,
                      Vistrel::runner::RunContext&) override {
        for (const std::size_t k : fault_frames_.due(frame.index)) {
            const FaultSpec& f = faults_[k];
            standin::fail_next(f.op, f.count, f.error);
        }
        for (const std::size_t k : batch_frames_.due(frame.index)) {
            const RecordBatch& batch = batches_[k];
            write(batch, batch.time.value_or(
                             datacache_driver::timeval{frame.seconds, frame.microseconds}));
        }
    }

    void after_run(Vistrel::runner::RunContext& context) override {
        if (context.out == nullptr) {
            return;
        }
        for (const auto& r : read_back_) {
            nlohmann::ordered_json line{
                {"section", "datacache"}, {"channel", r.channel}, {"cache", r.name}};
            if (!standin::cache_exists(r.channel, r.name)) {
                line["error"] = "no such cache";
            } else {
                nlohmann::ordered_json records = nlohmann::ordered_json::array();
                for (const auto& record : standin::records(r.channel, r.name)) {
                    nlohmann::ordered_json entry{
                        {"time", {record.time.seconds, record.time.microseconds}}};
                    if (record.bytes.size() < r.layout.size()) {
                        entry["error"] = "record of " + std::to_string(record.bytes.size()) +
                                         " bytes is shorter than the signature's " +
                                         std::to_string(r.layout.size());
                    } else {
                        // Copied into storage aligned for any member of the signature.
                        Vistrel::codec::Record copy(r.layout);
                        std::memcpy(copy.data(), record.bytes.data(), r.layout.size());
                        entry["value"] = copy.to_json();
                    }
                    records.push_back(std::move(entry));
                }
                line["records"] = std::move(records);
            }
            *context.out << line.dump(-1, ' ', false,
                                      nlohmann::ordered_json::error_handler_t::replace)
                         << '\n';
        }
    }

  private:
    template <typename F>
    static void for_each(const json& value, const char* key, F&& parse) {
        if (!value.contains(key)) {
            return;
        }
        each_item(value[key], std::string("\"") + key + "\"",
                  [&parse](const json& item, const std::string& where) {
                      if (!item.is_object()) {
                          bad(where, "must be an object");
                      }
                      parse(item, where);
                  });
    }

    const CacheSpec* find(int channel, const std::string& name) const {
        for (const auto& c : caches_) {
            if (c.channel == channel && c.name == name) {
                return &c;
            }
        }
        return nullptr;
    }

    void parse_cache(const json& c, const std::string& where) {
        only_keys(c, {"name", "channel", "signature", "record_size", "capacity"}, where);
        CacheSpec spec{channel_of(c, where), name_of(c, "name", where), 0, 256, std::nullopt};
        if (find(spec.channel, spec.name) != nullptr) {
            bad(where, "cache \"" + spec.name + "\" on channel " + std::to_string(spec.channel) +
                           " is declared twice");
        }
        if (c.contains("signature")) {
            spec.layout = flat_layout(c["signature"], where + ".\"signature\"");
            spec.record_size = static_cast<std::uint32_t>(spec.layout->size());
        }
        if (c.contains("record_size")) {
            const auto size = static_cast<std::uint32_t>(
                integer_in(c["record_size"], 1, 65536, where + ".\"record_size\""));
            if (spec.layout && size < spec.layout->size()) {
                bad(where, "record_size " + std::to_string(size) +
                               " is smaller than the signature's " +
                               std::to_string(spec.layout->size()));
            }
            spec.record_size = size;
        }
        if (spec.record_size == 0) {
            bad(where, "needs \"signature\" or \"record_size\"");
        }
        if (c.contains("capacity")) {
            spec.capacity = static_cast<std::uint32_t>(
                integer_in(c["capacity"], 1, 1 << 20, where + ".\"capacity\""));
        }
        caches_.push_back(std::move(spec));
    }

    void parse_records(const json& r, const std::string& where) {
        only_keys(r, {"cache", "channel", "frame", "time", "value", "values", "step_us"}, where);
        RecordBatch batch{channel_of(r, where), name_of(r, "cache", where), frame_of(r, where),
                          std::nullopt};
        const CacheSpec* cache = find(batch.channel, batch.cache);
        if (cache == nullptr) {
            bad(where, "cache \"" + batch.cache + "\" on channel " + std::to_string(batch.channel) +
                           " is not in \"caches\"");
        }
        if (!cache->layout) {
            bad(where, "cache \"" + batch.cache + "\" has no signature to write records by");
        }
        if (r.contains("time")) {
            batch.time = time_of(r["time"], where + ".\"time\"");
        }
        if (r.contains("step_us")) {
            batch.step_us = integer_in(r["step_us"], 0, 1'000'000'000, where + ".\"step_us\"");
        }
        if (r.contains("value") == r.contains("values")) {
            bad(where, "needs exactly one of \"value\" and \"values\"");
        }
        const auto encode = [&](const json& fields, const std::string& at) {
            try {
                const Vistrel::codec::Record record(*cache->layout, fields);
                std::vector<unsigned char> bytes(cache->record_size, 0);
                std::memcpy(bytes.data(), record.data(), cache->layout->size());
                batch.records.push_back(std::move(bytes));
            } catch (const Vistrel::codec::ValueError& e) {
                bad(at, e.what());
            }
        };
        if (r.contains("value")) {
            encode(r["value"], where + ".\"value\"");
        } else {
            each_item(
                r["values"], where + ".\"values\"",
                [&encode](const json& v, const std::string& at) { encode(v, at); },
                "must be an array of records");
        }
        if (batch.frame) {
            batch_frames_.add(*batch.frame, batches_.size());
        }
        batches_.push_back(std::move(batch));
    }

    void parse_fault(const json& f, const std::string& where) {
        only_keys(f, {"frame", "request", "errno", "count"}, where);
        if (!f.contains("request") || !f.contains("errno")) {
            bad(where, "needs \"request\" and \"errno\"");
        }
        FaultSpec fault{frame_of(f, where), op_of(f["request"], where + ".\"request\""), 1,
                        errno_of(f["errno"], where + ".\"errno\"")};
        if (f.contains("count")) {
            fault.count =
                static_cast<unsigned>(integer_in(f["count"], 1, 1'000'000, where + ".\"count\""));
        }
        if (fault.frame) {
            fault_frames_.add(*fault.frame, faults_.size());
        }
        faults_.push_back(fault);
    }

    void parse_read_back(const json& r, const std::string& where) {
        only_keys(r, {"name", "channel", "signature"}, where);
        if (!r.contains("signature")) {
            bad(where, "needs \"signature\" to decode the records by");
        }
        read_back_.push_back({channel_of(r, where), name_of(r, "name", where),
                              flat_layout(r["signature"], where + ".\"signature\"")});
        channels_.insert(read_back_.back().channel);
    }

    static void write(const RecordBatch& batch, datacache_driver::timeval time) {
        for (const auto& bytes : batch.records) {
            standin::write_record(batch.channel, batch.cache, bytes.data(), bytes.size(), time);
            if (batch.step_us == 0) {
                continue;
            }
            // Kept normalised, as a driver's clock would give it.
            std::int64_t microseconds = 0;
            std::int64_t seconds = 0;
            if (__builtin_add_overflow(time.microseconds, batch.step_us, &microseconds) ||
                __builtin_add_overflow(time.seconds, microseconds / 1'000'000, &seconds)) {
                bad("cache \"" + batch.cache + "\"", "record times run past the 64-bit range");
            }
            time = {seconds, microseconds % 1'000'000};
        }
    }

    std::set<int> channels_;
    std::vector<CacheSpec> caches_;
    std::vector<RecordBatch> batches_;
    std::vector<FaultSpec> faults_;
    std::vector<ReadBack> read_back_;
    // Frame to index, in file order within a frame.
    Vistrel::runner::FrameSchedule fault_frames_;
    Vistrel::runner::FrameSchedule batch_frames_;
};

}  // namespace

std::unique_ptr<Vistrel::runner::Section> Vistrel::runner::make_datacache_section(
    const json& value) {
    return std::make_unique<DatacacheSection>(value);
}
