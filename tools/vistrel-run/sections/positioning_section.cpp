// The "positioning" section: runs the positioning simulator on the runner's bus for the
// length of the run and changes its AutoRotation value at given frames.
//
//   "positioning": {
//       "channels": [0],            channels served (default [0])
//       "value": 0,                 initial value on every channel (default 0)
//       "on_bus": true,             false: serve without the name, as an absent service
//       "reply": "value",           how Get answers: "value", "empty", "string", or
//                                   {"error": "org.freedesktop.DBus.Error.Failed",
//                                    "message": "..."}
//       "changes": [                before frame N, set the value (and signal it)
//           {"frame": 2, "value": 90, "channel": 0},
//           {"frame": 3, "value": 7, "forged": true}   sent by another connection
//       ],
//       "events": [                 before frame N, the service changes how it answers, or
//                                   restarts: a new connection takes the name, the values kept
//           {"frame": 4, "reply": {"error": "org.freedesktop.DBus.Error.Failed"}},
//           {"frame": 6, "restart": true}
//       ]
//   }
//
// After the run it prints {"section": "positioning", "values": {"0": ...}, "reads": N}.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_schedule.h"
#include "json_checks.h"
#include "positioning_service.h"
#include "scenario.h"
#include "sections.h"
#include "vistrel/bus.h"

namespace {

using nlohmann::json;
using sim::PositioningService;
using Vistrel::runner::bad;
using Vistrel::runner::bool_of;
using Vistrel::runner::each_item;
using Vistrel::runner::frame_of;
using Vistrel::runner::object_of;
using Vistrel::runner::only_keys;
using Vistrel::runner::string_of;

// Accepts -2147483648 to 2147483647 and refuses floats such as 90.0. The test order matters:
// 18446744073709551615 read as a signed 64-bit number is -1, which would pass both range checks,
// so unsigned values are compared first. The type test leads because get() on a non-number throws
// its own error, without the place named in where.
std::int32_t int32_of(const json& value, const std::string& where) {
    // An unsigned value beyond the 64-bit signed range would read back as negative.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > INT32_MAX) ||
        value.get<std::int64_t>() < INT32_MIN || value.get<std::int64_t>() > INT32_MAX) {
        bad(where, "must be a 32-bit integer");
    }
    return static_cast<std::int32_t>(value.get<std::int64_t>());
}

// As constructed it means normal answers, so a section with no "reply" goes through apply() like
// any other. The two strings are filled and used in error mode only.
struct ReplySpec {
    PositioningService::Reply mode = PositioningService::Reply::value;
    std::string error_name;
    std::string error_message;
};

// An empty reply leaves the current way of answering alone. One event may carry both a reply and a
// restart.
struct Event {
    std::uint64_t frame;
    std::optional<ReplySpec> reply;
    bool restart;
};

// A string picks one of three fixed modes and an object means an error reply. A missing "message"
// leaves error_message empty.
ReplySpec parse_reply(const json& reply, const std::string& where) {
    ReplySpec spec;
    if (reply.is_string()) {
        const auto mode = reply.get<std::string>();
        if (mode == "value") {
            spec.mode = PositioningService::Reply::value;
        } else if (mode == "empty") {
            spec.mode = PositioningService::Reply::no_value;
        } else if (mode == "string") {
            spec.mode = PositioningService::Reply::wrong_type;
        } else {
            bad(where, "must be \"value\", \"empty\", \"string\" or an error object");
        }
        return spec;
    }
    // The tests run from left to right: looking up a key that a const json object lacks is
    // undefined, so contains() has to come before the lookup.
    if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_string()) {
        bad(where, "an error reply needs \"error\": a D-Bus error name");
    }
    only_keys(reply, {"error", "message"}, where);
    spec.mode = PositioningService::Reply::error;
    spec.error_name = reply["error"].get<std::string>();
    if (reply.contains("message")) {
        spec.error_message = string_of(reply["message"], where + ".\"message\"");
    }
    return spec;
}

// By the time one is stored, parse_changes() has checked that its channel is among those served.
struct Change {
    std::uint64_t frame;
    int channel;
    std::int32_t value;
    bool forged;
};

// The constructor turns the JSON into options and two frame schedules without touching the bus, so
// malformed input is reported before any connection is made. before_blocks() then builds the
// service, before_frame() plays the schedules against it and after_run() reports. before_frame()
// uses service_ unchecked, so before_blocks() must have succeeded first.
class PositioningSection : public Vistrel::runner::Section {
  public:
    // Channels are read before changes, because parse_changes() takes its default channel from
    // that list and checks explicit ones against it.
    explicit PositioningSection(const json& value) {
        object_of(value, {"channels", "value", "on_bus", "reply", "changes", "events"},
                  "positioning");
        if (value.contains("channels")) {
            const json& channels = value["channels"];
            if (!channels.is_array() || channels.empty()) {
                bad("\"channels\"", "must be a non-empty array of channel numbers");
            }
            // The given list replaces the default one. Without this, "channels": [2] would be
            // added to the default channels instead of standing alone.
            options_.channels.clear();
            for (std::size_t k = 0; k < channels.size(); ++k) {
                options_.channels.push_back(
                    int32_of(channels[k], "\"channels\"[" + std::to_string(k) + "]"));
            }
        }
        if (value.contains("value")) {
            options_.value = int32_of(value["value"], "\"value\"");
        }
        if (value.contains("on_bus")) {
            options_.on_bus = bool_of(value["on_bus"], "\"on_bus\"");
        }
        if (value.contains("reply")) {
            reply_ = parse_reply(value["reply"], "\"reply\"");
        }
        if (value.contains("changes")) {
            parse_changes(value["changes"]);
        }
        if (value.contains("events")) {
            parse_events(value["events"]);
        }
    }

    void before_blocks(Vistrel::runner::RunContext& context) override {
        if (context.bus_address.empty()) {
            bad("positioning",
                "needs a bus the simulator can join: set \"bus\" to \"private\" or an address");
        }
        // The simulator holds the loop no longer than a block's own bus call would.
        if (context.bus != nullptr) {
            // Has to be set before the service is built, since options_ is handed to its
            // constructor. The forged sender and every restart use the same value.
            options_.call_timeout_usec = context.bus->timeout_usec();
        }
        // Kept because restart() has to connect again and is given no context.
        address_ = context.bus_address;
        service_ = std::make_unique<PositioningService>(address_, options_);
        apply(reply_);
        bool forged = false;
        for (const auto& c : changes_) {
            forged = forged || c.forged;
        }
        // The second connection is opened only when some change needs it. This scan covers the
        // whole list, which is why before_frame() can use forger_ without a null check.
        if (forged) {
            forger_ = std::make_unique<sim::ForgedSender>(context.bus_address,
                                                          options_.call_timeout_usec);
        }
    }

    void before_frame(const Vistrel::runner::FrameInfo& frame,
                      Vistrel::runner::RunContext&) override {
        // Events go before changes. With a restart and a change both at frame 6, the new
        // connection is up first and is the one that signals the new value; the other way round,
        // the old connection would signal it and the new one would merely inherit it.
        for (const std::size_t k : event_frames_.due(frame.index)) {
            const Event& e = events_[k];
            if (e.reply) {
                // Remembered as well as applied, so that a restart, in this event or a later one,
                // can give the new connection the same behaviour.
                reply_ = *e.reply;
                apply(reply_);
            }
            if (e.restart) {
                restart();
            }
        }
        for (const std::size_t k : change_frames_.due(frame.index)) {
            const Change& c = changes_[k];
            // A forged value goes out through the other connection and is not passed to service_,
            // whereas a genuine one is set on the service itself.
            if (c.forged) {
                forger_->emit_value(c.channel, c.value);
            } else {
                service_->set_value(c.channel, c.value);
            }
        }
    }

    void after_run(Vistrel::runner::RunContext& context) override {
        // There is no service to ask if before_blocks() did not get as far as building one.
        if (!service_ || context.out == nullptr) {
            return;
        }
        json values = json::object();
        for (int channel : options_.channels) {
            // JSON object keys are strings, hence the conversion. A channel listed twice gives one
            // entry.
            values[std::to_string(channel)] = service_->value(channel);
        }
        *context.out << json{{"section", "positioning"},
                             {"values", values},
                             {"reads", reads_ + service_->get_calls()}}
                            .dump()
                     << '\n';
    }

  private:
    // Puts a parsed reply into effect on the current service_, which must exist. A new service
    // needs this call again, since the mode is set on the object and is not part of options_.
    void apply(const ReplySpec& reply) {
        switch (reply.mode) {
            case PositioningService::Reply::value:
                service_->reply_normally();
                break;
            case PositioningService::Reply::no_value:
                service_->reply_without_value();
                break;
            case PositioningService::Reply::wrong_type:
                service_->reply_wrong_type();
                break;
            case PositioningService::Reply::error:
                service_->reply_error(reply.error_name, reply.error_message);
                break;
        }
    }

    // The old connection goes (its name with it) before the new one takes the name.
    void restart() {
        // Copied out while the old service still exists. The new one starts from options_: with an
        // initial 0 and a change to 90 at frame 2, a restart at frame 6 would fall back to 0
        // unless 90 were written back below.
        std::vector<std::pair<int, std::int32_t>> values;
        for (int channel : options_.channels) {
            values.emplace_back(channel, service_->value(channel));
        }
        // Must come before the reset, which discards the old count. With 3 reads before a restart
        // and 2 after it, after_run() prints 5.
        reads_ += service_->get_calls();
        service_.reset();
        service_ = std::make_unique<PositioningService>(address_, options_);
        for (const auto& [channel, value] : values) {
            service_->set_value_quietly(channel, value);
        }
        apply(reply_);
    }

    void parse_events(const json& events) {
        each_item(events, "\"events\"", [&](const json& e, const std::string& where) {
            object_of(e, {"frame", "reply", "restart"}, where);
            Event event{frame_of(e, where), std::nullopt, false};
            if (e.contains("reply")) {
                event.reply = parse_reply(e["reply"], where + ".\"reply\"");
            }
            if (e.contains("restart")) {
                event.restart = bool_of(e["restart"], where + ".\"restart\"");
            }
            // An event that would do nothing is refused, including one whose only content is
            // "restart": false.
            if (!event.reply && !event.restart) {
                bad(where, "needs \"reply\" or \"restart\": true");
            }
            // size() is the index the event is about to get, so add() has to come before
            // push_back(); swapped, each entry would point one past its event.
            event_frames_.add(event.frame, events_.size());
            events_.push_back(event);
        });
    }

    void parse_changes(const json& changes) {
        each_item(changes, "\"changes\"", [&](const json& c, const std::string& where) {
            object_of(c, {"frame", "value", "channel", "forged"}, where);
            const std::uint64_t frame = frame_of(c, where);
            if (!c.contains("value")) {
                bad(where, "needs \"value\"");
            }
            // Without "channel" the first served one is used: with "channels": [2, 5] the change
            // goes to 2.
            Change change{frame, options_.channels.front(),
                          int32_of(c["value"], where + ".\"value\""), false};
            if (c.contains("channel")) {
                change.channel = int32_of(c["channel"], where + ".\"channel\"");
                bool served = false;
                for (int channel : options_.channels) {
                    served = served || channel == change.channel;
                }
                if (!served) {
                    bad(where, "channel " + std::to_string(change.channel) + " is not served");
                }
            }
            if (c.contains("forged")) {
                change.forged = bool_of(c["forged"], where + ".\"forged\"");
            }
            change_frames_.add(change.frame, changes_.size());
            changes_.push_back(change);
        });
    }

    // Kept after construction because restart() builds the next service from the same options.
    PositioningService::Options options_;
    // The reply in force now: the configured one at first, then that of the latest event that had
    // one.
    ReplySpec reply_;
    std::vector<Change> changes_;
    std::vector<Event> events_;
    // Frame to index, in file order within a frame.
    Vistrel::runner::FrameSchedule change_frames_;
    Vistrel::runner::FrameSchedule event_frames_;
    std::string address_;
    std::uint64_t reads_ = 0;  // by the connections before the last restart
    std::unique_ptr<PositioningService> service_;
    std::unique_ptr<sim::ForgedSender> forger_;
};

}  // namespace

std::unique_ptr<Vistrel::runner::Section> Vistrel::runner::make_positioning_section(
    const json& value) {
    return std::make_unique<PositioningSection>(value);
}
