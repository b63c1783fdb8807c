// The "optics" section: runs the optics service simulator (with the opticsd peers behind
// its descriptors and, when asked, the lens model) on the runner's bus for the length of
// the run, and reads back what the service received. Keys are in docs/pipeline-format.md.
//
// After the run it prints {"section": "optics", "environment_states": [...],
// "dioptre_commands": [[...], ...], "f_number_commands": [[...], ...],
// "light_measure_sockets": N, "calls": {member: count}} and, with a lens,
// "lens": {"dioptre": d, "ticks": n}.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "firmware_standin/control.h"
#include "frame_schedule.h"
#include "json_checks.h"
#include "optics_service.h"
#include "scenario.h"
#include "sections.h"
#include "vistrel/bus.h"

namespace {

using nlohmann::json;
using sim::OpticsService;
using sim::OpticsValue;
using Vistrel::runner::bad;
using Vistrel::runner::bool_of;
using Vistrel::runner::each_item;
using Vistrel::runner::number_of;
using Vistrel::runner::object_of;
using Vistrel::runner::string_of;

std::int64_t int_of(const json& v, const std::string& where, std::int64_t low, std::int64_t high) {
    // The tests run left to right. An unsigned value above INT64_MAX is refused before it is read
    // as int64, where 18446744073709551615 would turn into -1 and could pass the range check.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) ||
        v.get<std::int64_t>() < low || v.get<std::int64_t>() > high) {
        bad(where,
            "must be an integer from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return v.get<std::int64_t>();
}

// A JSON value as a D-Bus value: a string is "s", a bool "b", an integer "i", another number
// "d"; {"uint32": 3}, {"int64": 3}, {"int32": 3}, {"double": 3}, {"string": ""} and
// {"bool": true} name the type.
OpticsValue value_of(const json& v, const std::string& where) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_boolean()) {
        return v.get<bool>();
    }
    // Comes before the is_number() test, which is true for integers as well. A bare integer has to
    // fit 32 bits; 3000000000 needs {"uint32": 3000000000} or {"int64": 3000000000}.
    if (v.is_number_integer()) {
        return static_cast<std::int32_t>(int_of(v, where, INT32_MIN, INT32_MAX));
    }
    if (v.is_number()) {
        return v.get<double>();
    }
    // The single key names the type and its value is checked against that type's range. The casts
    // matter, as the C++ type of the returned value is what tells the D-Bus types apart.
    if (v.is_object() && v.size() == 1) {
        const std::string type = v.begin().key();
        const json& inner = v.begin().value();
        // Extends the path so that an error points at the inner value, as in "value"."uint32" for
        // a `where` of "value".
        const std::string at = where + ".\"" + type + "\"";
        if (type == "uint32") {
            return static_cast<std::uint32_t>(int_of(inner, at, 0, UINT32_MAX));
        }
        if (type == "int64") {
            return static_cast<std::int64_t>(int_of(inner, at, INT64_MIN, INT64_MAX));
        }
        if (type == "int32") {
            return static_cast<std::int32_t>(int_of(inner, at, INT32_MIN, INT32_MAX));
        }
        if (type == "double") {
            return number_of(inner, at);
        }
        if (type == "string") {
            return string_of(inner, at);
        }
        if (type == "bool") {
            return bool_of(inner, at);
        }
    }
    // Reached by null, arrays, objects without exactly one member, and objects whose key is not
    // one of the six names, such as {"int16": 3}.
    bad(where,
        "must be a string, bool, number or {\"uint32\"|\"int64\"|\"int32\"|\"double\"|"
        "\"string\"|\"bool\": value}");
}

// Overwrites just the facts that are present, so a missing key leaves the value `f` came with. A
// new fact needs its key in the list given to object_of() as well as its own read below.
void read_facts(const json& v, sim::OpticsFacts& f) {
    object_of(v,
              {"controllable_focus", "controllable_day_night", "reset_status", "optics_name",
               "current_lens_id", "calibration_data_path", "min_dioptre", "max_dioptre",
               "iris_type", "magnification", "max_magnification", "zoom_trace_enabled", "day_night",
               "day_night_mode", "light_measure"},
              "\"facts\"");
    // Builds the path for error messages: at("iris_type") gives "facts"."iris_type".
    auto at = [](const char* key) { return std::string("\"facts\".\"") + key + "\""; };
    if (v.contains("controllable_focus"))
        f.controllable_focus = bool_of(v["controllable_focus"], at("controllable_focus"));
    if (v.contains("controllable_day_night"))
        f.controllable_day_night =
            bool_of(v["controllable_day_night"], at("controllable_day_night"));
    if (v.contains("reset_status"))
        f.reset_status = string_of(v["reset_status"], at("reset_status"));
    if (v.contains("optics_name"))
        f.optics_name = string_of(v["optics_name"], at("optics_name"));
    if (v.contains("current_lens_id"))
        f.current_lens_id = static_cast<std::int32_t>(
            int_of(v["current_lens_id"], at("current_lens_id"), INT32_MIN, INT32_MAX));
    if (v.contains("calibration_data_path"))
        f.calibration_data_path =
            string_of(v["calibration_data_path"], at("calibration_data_path"));
    if (v.contains("min_dioptre"))
        f.min_dioptre = number_of(v["min_dioptre"], at("min_dioptre"));
    if (v.contains("max_dioptre"))
        f.max_dioptre = number_of(v["max_dioptre"], at("max_dioptre"));
    if (v.contains("iris_type"))
        f.iris_type = string_of(v["iris_type"], at("iris_type"));
    if (v.contains("magnification"))
        f.magnification = number_of(v["magnification"], at("magnification"));
    if (v.contains("max_magnification"))
        f.max_magnification = number_of(v["max_magnification"], at("max_magnification"));
    if (v.contains("zoom_trace_enabled"))
        f.zoom_trace_enabled = bool_of(v["zoom_trace_enabled"], at("zoom_trace_enabled"));
    if (v.contains("day_night"))
        f.day_night = string_of(v["day_night"], at("day_night"));
    if (v.contains("day_night_mode"))
        f.day_night_mode = string_of(v["day_night_mode"], at("day_night_mode"));
    if (v.contains("light_measure"))
        f.light_measure = number_of(v["light_measure"], at("light_measure"));
}

void read_lens(const json& v, sim::LensFacts& l) {
    // `true` asks for a lens with the default facts, so there is nothing to read. The constructor
    // has already sorted out `false`, which means no lens.
    if (v.is_boolean()) {
        return;
    }
    // One table of member pointers serves both the list of accepted keys and the assignments, so a
    // new float fact needs a single row here.
    static const std::map<std::string, float sim::LensFacts::*> floats = {
        {"dioptre", &sim::LensFacts::dioptre},
        {"magnification", &sim::LensFacts::magnification},
        {"fov_mag", &sim::LensFacts::fov_mag},
        {"efl", &sim::LensFacts::efl},
        {"magnification_target", &sim::LensFacts::magnification_target},
        {"focus_low", &sim::LensFacts::focus_low},
        {"focus_high", &sim::LensFacts::focus_high},
        {"f_number", &sim::LensFacts::f_number},
        {"f_min", &sim::LensFacts::f_min},
        {"f_max", &sim::LensFacts::f_max},
        {"f_best", &sim::LensFacts::f_best},
        {"f_diffraction", &sim::LensFacts::f_diffraction},
    };
    // Starts with the two keys that are not floats and are read separately at the end; the loop
    // adds those of the table.
    std::set<std::string> known = {"channel", "zoom_moving"};
    for (const auto& [key, unused] : floats) {
        (void)unused;
        known.insert(key);
    }
    object_of(v, known, "\"lens\"");
    for (const auto& [key, member] : floats) {
        if (v.contains(key)) {
            // The member pointer picks the field of `l` to set; keys that are absent leave their
            // field at its default.
            l.*member = static_cast<float>(number_of(v[key], "\"lens\".\"" + key + "\""));
        }
    }
    if (v.contains("channel")) {
        l.channel = static_cast<int>(int_of(v["channel"], "\"lens\".\"channel\"", 0, 255));
    }
    if (v.contains("zoom_moving")) {
        l.zoom_moving = bool_of(v["zoom_moving"], "\"lens\".\"zoom_moving\"");
    }
}

// What the simulator should do when one of its members is called. The three effects are
// independent and may be combined, for example an error that comes after a delay; an effect left
// unset is not applied.
struct Fault {
    // In the form "<interface>.<member>", as in com.velk.Focus1.GetDioptreHandle.
    std::string member;
    // The error's name first, then its message, in the order apply_fault() passes them on.
    std::optional<std::pair<std::string, std::string>> error;
    std::optional<OpticsValue> value;
    // In milliseconds; 0 means that no delay is set.
    int delay_ms = 0;
};

// One timed action: a signal, a light measure, a restart, a lens move.
struct Action {
    // Counted from 0 and compared with the index of the frame that is about to run.
    std::uint64_t frame = 0;
    // The whole event as it was written, "frame" and "forged" included. check_action() has looked
    // at it when it was read, and act() takes its values from it when the frame comes.
    json what;
};

// The keys that say what an event does; read_events() wants exactly one of them per event.
// "forged" is absent because it only changes who sends a signal. A new kind also needs a branch in
// act(), a check in check_action() if it carries data, and a mention in the error text of
// read_events().
const std::set<std::string> kActionKinds = {
    "day_night_changed", "focus_reset_done", "properties_changed",
    "malformed",         "light_measure",    "restart",
    "focus_move",        "hang_up",          "fault",
    "clear_faults"};

// One entry of "faults", or an event's "fault".
Fault parse_fault(const json& f, const std::string& where) {
    object_of(f, {"member", "error", "message", "value", "delay_ms"}, where);
    if (!f.contains("member")) {
        bad(where, "needs \"member\": \"<interface>.<member>\"");
    }
    // Sets the member alone; error, value and delay keep their "not set" defaults until their keys
    // are found.
    Fault fault{string_of(f["member"], where + ".\"member\"")};
    // "message" counts only together with "error" and has a stock text when it is left out.
    if (f.contains("error")) {
        fault.error =
            std::make_pair(string_of(f["error"], where + ".\"error\""),
                           f.contains("message") ? string_of(f["message"], where + ".\"message\"")
                                                 : std::string("Simulated failure"));
    }
    if (f.contains("value"))
        fault.value = value_of(f["value"], where + ".\"value\"");
    if (f.contains("delay_ms")) {
        // At most 600000 ms, which is ten minutes.
        fault.delay_ms =
            static_cast<int>(int_of(f["delay_ms"], where + ".\"delay_ms\"", 0, 600000));
    }
    return fault;
}

// Used for the "faults" list when the service starts and for "fault" events during the run. A
// fault that names just a member changes nothing.
void apply_fault(OpticsService& service, const Fault& f) {
    if (f.error)
        service.fail(f.member, f.error->first, f.error->second);
    if (f.value)
        service.reply_with(f.member, *f.value);
    if (f.delay_ms > 0)
        service.delay(f.member, std::chrono::milliseconds(f.delay_ms));
}

// The section's life follows the runner's hooks. The constructor reads and checks the
// configuration and starts nothing; before_blocks() creates the service and sets its faults;
// before_frame() carries out the events due and moves the simulator's time on; after_run() prints
// what was received. Without a service the last two return at once, so service_ being null is a
// normal state here.
class OpticsSection : public Vistrel::runner::Section {
  public:
    explicit OpticsSection(const json& value) {
        // These are the section's top-level keys; each is optional, and one that is left out keeps
        // the default of its field.
        object_of(value,
                  {"service", "name", "path", "on_bus", "facts", "lens", "faults", "events",
                   "move_answers", "correction_data"},
                  "optics");
        if (value.contains("service"))
            service_wanted_ = bool_of(value["service"], "\"service\"");
        if (value.contains("name"))
            options_.name = string_of(value["name"], "\"name\"");
        if (value.contains("path"))
            options_.path = string_of(value["path"], "\"path\"");
        if (value.contains("on_bus"))
            options_.on_bus = bool_of(value["on_bus"], "\"on_bus\"");
        if (value.contains("facts"))
            read_facts(value["facts"], options_.facts);
        if (value.contains("lens")) {
            // "lens": false is the same as no "lens" key. `true` and an object both set
            // options_.lens, and whether that is set later decides if after_run() reports on a
            // lens.
            if (!(value["lens"].is_boolean() && !value["lens"].get<bool>())) {
                sim::LensFacts lens;
                read_lens(value["lens"], lens);
                options_.lens = lens;
            }
        }
        if (value.contains("faults"))
            read_faults(value["faults"]);
        if (value.contains("events"))
            read_events(value["events"]);
        if (value.contains("move_answers"))
            read_move_answers(value["move_answers"]);
        if (value.contains("correction_data")) {
            // The names are just remembered here; their entries are added in before_blocks() and
            // removed in the destructor.
            each_item(
                value["correction_data"], "\"correction_data\"",
                [this](const json& name, const std::string& where) {
                    correction_data_.push_back(string_of(name, where));
                },
                "must be an array of optics names");
        }
    }

    // Goes through all the names, whether or not before_blocks() was reached. The body runs before
    // the members are destroyed, so the service still exists while the entries are removed.
    ~OpticsSection() override {
        for (const std::string& name : correction_data_) {
            firmware_standin::remove_entry(file_of(name));
        }
    }

    void before_blocks(Vistrel::runner::RunContext& context) override {
        // Done ahead of the test for the service, so the entries exist even with "service": false.
        // S_IFREG makes each one a regular file.
        for (const std::string& name : correction_data_) {
            firmware_standin::add_entry(file_of(name), S_IFREG);
        }
        if (!service_wanted_) {
            return;
        }
        // Matters only when a service is wanted: a section with "service": false can do without a
        // bus.
        if (context.bus_address.empty()) {
            bad("optics",
                "needs a bus the simulator can join: set \"bus\" to \"private\" or an address");
        }
        // Has to happen before the service is built from the options. A forger made later copies
        // them and so gets the same timeout. With no bus object the default stays.
        if (context.bus != nullptr) {
            options_.call_timeout_usec = context.bus->timeout_usec();
        }
        service_ = std::make_unique<OpticsService>(context.bus_address, options_);
        // The configured faults are in place before the first frame; later ones come through
        // "fault" events.
        for (const Fault& f : faults_) {
            apply_fault(*service_, f);
        }
        if (!move_answers_.empty()) {
            // Scripts go to the dioptre sockets as they are handed out: the first one here.
            script_pending_ = true;
        }
    }

    // The order within a frame is fixed: first the waiting move answers, then the events of this
    // frame, then the tick.
    void before_frame(const Vistrel::runner::FrameInfo& frame,
                      Vistrel::runner::RunContext& context) override {
        if (!service_) {
            return;
        }
        // Tried again on each frame until a dioptre socket has been handed out. All the answers
        // then go to the first socket in the order they were written, and the flag is cleared so
        // that they are not given twice.
        if (script_pending_) {
            service_->with_peers([&](OpticsService::Peers& peers) {
                if (!peers.dioptre.empty()) {
                    for (const auto& answer : move_answers_) {
                        peers.dioptre.front()->script(answer);
                    }
                    script_pending_ = false;
                }
            });
        }
        const sim::LensTime now{frame.seconds, frame.microseconds};
        // due() gives positions in actions_, not the actions themselves. Several events on one
        // frame run in the order of the file.
        for (const std::size_t k : action_frames_.due(frame.index)) {
            act(actions_[k].what, now, context);
        }
        // Comes after the actions, so that a lens move or restart of this frame has happened by
        // the time the simulator is ticked with the same time.
        service_->tick(now);
    }

    void after_run(Vistrel::runner::RunContext& context) override {
        // With no service there is nothing to report, and with no output nowhere to write it.
        if (!service_ || context.out == nullptr) {
            return;
        }
        json calls = json::object();
        // A fixed list, so each of these members appears in the output even if its count is 0, and
        // calls to other members are not shown. A member added here becomes a new key in the
        // printed "calls".
        for (const char* member :
             {"com.velk.Focus1.ControllableFocus", "com.velk.Focus1.GetDioptreHandle",
              "com.velk.Iris1.GetFNumberHandle", "com.velk.LightSensor1.GetLightMeasureHandle",
              "com.velk.DayNight1.SetEnvironmentState", "com.velk.Optics2.OpticsName"}) {
            calls[member] = service_->calls(member);
        }
        std::size_t light_sockets = 0;
        // Counts the peers held, closed ones included: "hang_up" closes them but does not take
        // them off the list.
        service_->with_peers(
            [&](OpticsService::Peers& peers) { light_sockets = peers.light_measure.size(); });
        json out = {{"section", "optics"},
                    {"environment_states", service_->environment_states()},
                    {"dioptre_commands", service_->dioptre_commands()},
                    {"f_number_commands", service_->f_number_commands()},
                    {"light_measure_sockets", light_sockets},
                    {"calls", calls}};
        // The "lens" key is printed only if a lens was configured. That condition is also why the
        // callback uses the pointer without a null test, unlike "focus_move", which may come in a
        // run without a lens.
        if (options_.lens) {
            service_->with_lens([&](sim::LensModel* lens) {
                out["lens"] = {{"dioptre", lens->dioptre()}, {"ticks", lens->ticks()}};
            });
        }
        *context.out << out.dump() << '\n';
    }

  private:
    // Adding and removing both take the name from here, so they mean the same entry: "abc" gives
    // "correction_data_abc.json".
    static std::string file_of(const std::string& name) {
        return "correction_data_" + name + ".json";
    }

    void read_faults(const json& faults) {
        each_item(faults, "\"faults\"", [this](const json& f, const std::string& where) {
            // There is no service yet to apply it to, so the parsed fault waits in faults_ until
            // before_blocks().
            Fault fault = parse_fault(f, where);
            faults_.push_back(std::move(fault));
        });
    }

    void read_events(const json& events) {
        each_item(events, "\"events\"", [this](const json& e, const std::string& where) {
            // Tested first because the code below reads e["frame"] without asking whether it
            // exists.
            if (!e.is_object() || !e.contains("frame")) {
                bad(where, "needs \"frame\": a frame index from 0");
            }
            // Keeps a copy of the whole event, since the configuration need not outlive the
            // constructor.
            Action action{
                static_cast<std::uint64_t>(int_of(e["frame"], where + ".\"frame\"", 0, INT64_MAX)),
                e};
            // Counts the keys that name an action. {"frame": 3, "restart": true} gives 1 and
            // passes; {"frame": 3} gives 0, and adding "hang_up" to the first gives 2, and both of
            // these are refused.
            std::size_t kinds = 0;
            for (const auto& [key, unused] : e.items()) {
                (void)unused;
                if (key == "frame" || key == "forged") {
                    continue;
                }
                if (kActionKinds.count(key) == 0) {
                    bad(where, "unknown key \"" + key + "\"");
                }
                ++kinds;
            }
            if (kinds != 1) {
                bad(where,
                    "needs exactly one of day_night_changed, focus_reset_done, "
                    "properties_changed, malformed, light_measure, restart, focus_move, "
                    "hang_up, fault, clear_faults");
            }
            // Runs while the configuration is read, so an error it finds stops the run before the
            // first frame and not in the middle.
            check_action(e, where);
            // actions_.size() is the position the action is about to take, so this has to come
            // before the push_back; after it, the index would be one too high.
            action_frames_.add(action.frame, actions_.size());
            actions_.push_back(std::move(action));
        });
    }

    // Looks at the shape of an event's data and keeps nothing. act() reads the same JSON later
    // with few tests of its own, so what it takes for granted has to be established here.
    static void check_action(const json& e, const std::string& where) {
        if (e.contains("forged"))
            bool_of(e["forged"], where + ".\"forged\"");
        if (e.contains("day_night_changed")) {
            const json& d = e["day_night_changed"];
            // A string is the state alone. In an object each of the three keys may be missing, and
            // act() then fills in "day", "auto" or 0.0.
            if (!d.is_string()) {
                object_of(d, {"state", "mode", "measure"}, where + ".\"day_night_changed\"");
            }
        }
        if (e.contains("properties_changed")) {
            const json& p = e["properties_changed"];
            object_of(p, {"interface", "changed"}, where + ".\"properties_changed\"");
            // value() turns a missing key into null for string_of() to judge; operator[] on a
            // const object has no defined result for a key that is not there.
            string_of(p.value("interface", json()),
                      where + ".\"properties_changed\".\"interface\"");
            if (!p.contains("changed") || !p["changed"].is_array()) {
                bad(where + ".\"properties_changed\"",
                    "needs \"changed\": an array of [name, value] pairs, in order");
            }
            for (const json& pair : p["changed"]) {
                // Pairs in an array keep their order and may repeat a name, whereas a JSON object
                // would sort the names and hold each one once.
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
                    bad(where + ".\"properties_changed\".\"changed\"",
                        "each entry is [name, value]");
                }
                // Called for its checks alone; act() converts the value again when the signal is
                // sent.
                value_of(pair[1], where + ".\"properties_changed\".\"changed\"");
            }
        }
        if (e.contains("malformed")) {
            const std::string kind = string_of(e["malformed"], where + ".\"malformed\"");
            // act() tests for the first two names and treats whatever else gets through as
            // "properties_empty", so a new name must be given its own branch there too.
            if (kind != "day_night_one_string" && kind != "properties_interface_only" &&
                kind != "properties_empty") {
                bad(where + ".\"malformed\"",
                    "must be \"day_night_one_string\", \"properties_interface_only\" or "
                    "\"properties_empty\"");
            }
        }
        // act() goes by the presence of the key and not by its value, so {"hang_up": false} would
        // still hang up. Refusing it here prevents that surprise.
        for (const char* flag : {"hang_up", "clear_faults"}) {
            const std::string at = where + ".\"" + flag + "\"";
            if (e.contains(flag) && !bool_of(e[flag], at)) {
                bad(at, "must be true");
            }
        }
        if (e.contains("fault")) {
            // The result is dropped. The event is parsed a second time in act(), when the fault
            // takes effect.
            parse_fault(e["fault"], where + ".\"fault\"");
        }
        // A string is sent to the sockets as raw text and so may hold anything; other values have
        // to be numbers.
        if (e.contains("light_measure") && !e["light_measure"].is_string()) {
            number_of(e["light_measure"], where + ".\"light_measure\"");
        }
        if (e.contains("focus_move")) {
            object_of(e["focus_move"], {"dioptre", "speed"}, where + ".\"focus_move\"");
            // "dioptre" is required: if it is missing, number_of() gets a null. "speed" may be
            // left out and is then 0 in act().
            number_of(e["focus_move"].value("dioptre", json()),
                      where + ".\"focus_move\".\"dioptre\"");
        }
    }

    void read_move_answers(const json& answers) {
        each_item(answers, "\"move_answers\"", [this](const json& a, const std::string& where) {
            object_of(a, {"kind", "code", "message"}, where);
            opticsd_sim::MoveAnswer answer;
            // A missing "kind" becomes null here and so reaches string_of() for its verdict, as a
            // value of the wrong type would.
            const std::string kind = string_of(a.value("kind", json()), where + ".\"kind\"");
            if (kind == "error") {
                answer.kind = opticsd_sim::MoveAnswer::Kind::error;
            } else if (kind == "ignore") {
                answer.kind = opticsd_sim::MoveAnswer::Kind::ignore;
            } else if (kind == "accept") {
                answer.kind = opticsd_sim::MoveAnswer::Kind::accept_only;
            } else {
                bad(where + ".\"kind\"", "must be \"error\", \"ignore\" or \"accept\"");
            }
            // Code and message are read whatever the kind is; left out, they keep the defaults of
            // MoveAnswer.
            if (a.contains("code")) {
                answer.error_code =
                    static_cast<int>(int_of(a["code"], where + ".\"code\"", 0, 999));
            }
            if (a.contains("message")) {
                answer.error_message = string_of(a["message"], where + ".\"message\"");
            }
            // The order of the list is the order in which the answers are later given to the
            // socket.
            move_answers_.push_back(answer);
        });
    }

    // Carries out one event at the time of its frame. read_events() has made sure that it holds
    // exactly one action key, so the order of the branches below does not affect which one is
    // taken.
    void act(const json& e, sim::LensTime now, Vistrel::runner::RunContext& context) {
        const bool forged = e.value("forged", false);
        // Only the branches that emit signals go through `from`. Light measures, restarts, faults,
        // hang-ups and lens moves use service_ directly, so "forged" makes no difference to them.
        OpticsService* from = service_.get();
        if (forged) {
            // Another connection without the name, emitting on the same object.
            if (!forger_) {
                auto options = options_;
                options.on_bus = false;
                options.lens.reset();
                forger_ = std::make_unique<OpticsService>(context.bus_address, options);
            }
            from = forger_.get();
        }
        if (e.contains("day_night_changed")) {
            const json& d = e["day_night_changed"];
            // The short form passes the state alone and leaves the other arguments to the emitter;
            // the long form fills each missing key with the default given here.
            if (d.is_string()) {
                from->emit_day_night_changed(d.get<std::string>());
            } else {
                from->emit_day_night_changed(d.value("state", "day"), d.value("mode", "auto"),
                                             d.value("measure", 0.0));
            }
        } else if (e.contains("focus_reset_done")) {
            from->emit_focus_reset_done();
        } else if (e.contains("properties_changed")) {
            const json& p = e["properties_changed"];
            // A vector keeps the properties in the order they were written, repeated names
            // included.
            std::vector<std::pair<std::string, OpticsValue>> changed;
            for (const json& pair : p["changed"]) {
                changed.emplace_back(pair[0].get<std::string>(), value_of(pair[1], "changed"));
            }
            from->emit_properties_changed(p["interface"].get<std::string>(), changed);
        } else if (e.contains("malformed")) {
            const std::string kind = e["malformed"].get<std::string>();
            if (kind == "day_night_one_string") {
                // The callback fills in the signal's body. Here that is one string, where a
                // regular DayNightChanged is emitted with a state, a mode and a measure.
                from->emit_signal("com.velk.DayNight1", "DayNightChanged", [](sd_bus_message* m) {
                    return sd_bus_message_append(m, "s", "day");
                });
            } else if (kind == "properties_interface_only") {
                from->emit_signal("org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  [](sd_bus_message* m) {
                                      return sd_bus_message_append(m, "s", "com.velk.Optics2");
                                  });
            } else {
                // Appends nothing and returns 0, which counts as success, so the signal goes out
                // with an empty body.
                from->emit_signal("org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  [](sd_bus_message*) { return 0; });
            }
        } else if (e.contains("light_measure")) {
            if (e["light_measure"].is_string()) {
                service_->send_light_measure_raw(e["light_measure"].get<std::string>());
            } else {
                service_->send_light_measure(e["light_measure"].get<double>());
            }
        } else if (e.contains("restart")) {
            service_->restart();
        } else if (e.contains("fault")) {
            // Adds to the faults already set or replaces what they say, as the service decides;
            // nothing is cleared first. "clear_faults" is the event for that.
            apply_fault(*service_, parse_fault(e["fault"], "fault"));
        } else if (e.contains("clear_faults")) {
            service_->clear_faults();
        } else if (e.contains("hang_up")) {
            // The opticsd peers close their ends of every socket handed out so far. They stay
            // (closed): the lens model may be following one of them.
            service_->with_peers([](OpticsService::Peers& peers) {
                for (auto& peer : peers.dioptre) {
                    peer->close();
                }
                for (auto& peer : peers.f_number) {
                    peer->close();
                }
                for (auto& peer : peers.light_measure) {
                    peer->close();
                }
            });
        } else if (e.contains("focus_move")) {
            const json& m = e["focus_move"];
            // JSON numbers are read as double and narrowed, as the lens model works in float.
            const float target = static_cast<float>(m["dioptre"].get<double>());
            const float speed = static_cast<float>(m.value("speed", 0.0));
            service_->with_lens([&](sim::LensModel* lens) {
                // The event is accepted in a configuration without a lens and then does nothing.
                if (lens != nullptr) {
                    lens->move_to(target, speed, now);
                }
            });
        }
    }

    // Filled by the constructor, given its call timeout in before_blocks(), and copied with
    // changes for the forger.
    OpticsService::Options options_;
    std::vector<Fault> faults_;
    // action_frames_ refers to these by position, so entries may be appended but not removed or
    // reordered.
    std::vector<Action> actions_;
    // Frame to index, in file order within a frame.
    Vistrel::runner::FrameSchedule action_frames_;
    std::vector<opticsd_sim::MoveAnswer> move_answers_;
    // True from before_blocks() until the first dioptre socket has received move_answers_.
    bool script_pending_ = false;
    bool service_wanted_ = true;
    std::vector<std::string> correction_data_;
    // Null until before_blocks(), and for the whole run with "service": false; the later hooks
    // test for it.
    std::unique_ptr<OpticsService> service_;
    // Null until the first forged event. It uses the same bus address as service_ but does not
    // take the name and has no lens.
    std::unique_ptr<OpticsService> forger_;
};

}  // namespace

// The class is local to this file, so the runner gets the section through this function. Errors in
// the configuration come out of the constructor, and in that case no section is returned.
std::unique_ptr<Vistrel::runner::Section> Vistrel::runner::make_optics_section(const json& value) {
    return std::make_unique<OpticsSection>(value);
}
