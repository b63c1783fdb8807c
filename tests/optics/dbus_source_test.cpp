// OpticsdDbusDataSource on a private bus against the optics service simulator.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_call.h"
#include "bus_connection.h"
#include "descriptors.h"
#include "harness.h"
#include "optics_service.h"
#include "opticsd_dbus_data_source.h"
#include "private_bus.h"
#include "vistrel/host.h"

namespace {

using namespace std::chrono_literals;
using sim::OpticsService;
using sim::OpticsValue;

constexpr const char* kDayNight = "com.velk.DayNight1";
constexpr const char* kOptics = "com.velk.Optics2";
constexpr const char* kZoom = "com.velk.Zoom1";

using vistrel_test::open_descriptors;

// Writes down every event, in order.
class Recorder : public OpticsEventListener {
  public:
    // std::to_string turns a bool into "1" or "0", so the day is recorded as "day:1" and the night
    // as "day:0".
    void onDayNightChanged(bool is_day) override { add("day:" + std::to_string(is_day)); }
    void onFocusResetDone() override { add("reset_done"); }
    void onDayNightModeChanged(const std::string& mode) override { add("mode:" + mode); }
    void onResetStatusChanged(bool ready) override { add("ready:" + std::to_string(ready)); }
    void onCurrentLensIdChanged(std::int32_t id) override { add("lens:" + std::to_string(id)); }
    void onZoomTraceChanged(bool enabled) override { add("zoom:" + std::to_string(enabled)); }

    std::vector<std::string> events;
    int resets = 0;

  private:
    void add(std::string event) {
        // The comparison adds 1 or 0. It has to come before the move on the next line, after which
        // the text can no longer be relied on. Counting markers apart lets a test wait for one
        // without searching the events.
        resets += event == "reset_done";
        events.push_back(std::move(event));
    }
};

// The source uses the host's connection and the simulator has its own, both on one private daemon.
// Tests set up the simulator, call the source or let the host run, and compare what the listener
// and the host's log recorded.
class DbusSourceTest : public ::testing::Test {
  protected:
    explicit DbusSourceTest(OpticsService::Options options = {}) : options_(std::move(options)) {}

    // Done here and not in the constructor so that a derived fixture can change timeout_usec_ in
    // its own constructor before the connection is made. The simulator comes before the source,
    // which takes its name and path from it.
    void SetUp() override {
        host_.connect_bus(bus_.address(), timeout_usec_);
        service_.emplace(bus_.address(), options_);
        source_.emplace(host_.bus(), service_->name(), service_->path());
    }

    // Sends a reset-done marker from the service and runs the host until it arrived, so
    // that everything sent before it was dispatched. The marker's event is taken out.
    void settle() {
        // Works only while source_ is listening with listener_, and only for signals sent by
        // service_: messages from one connection keep their order, so the marker arrives behind
        // them. Otherwise run_until fails or the marker proves nothing.
        const int before = listener_.resets;
        service_->emit_focus_reset_done();
        ASSERT_TRUE(host_.run_until([&] { return listener_.resets > before; }));
        ASSERT_EQ(listener_.events.back(), "reset_done");
        // Takes the marker out of both records, so that tests compare only their own events and
        // settle() can be called again.
        listener_.events.pop_back();
        --listener_.resets;
    }

    std::size_t logged(int level, const std::string& text) const {
        return host_.count_logs(level, text);
    }
    // Used as the message of failed checks, so that a wrong count shows the lines actually logged.
    std::string logs() const {
        std::string text;
        for (const auto& e : host_.logs()) {
            text += std::to_string(e.level) + " " + e.text + "\n";
        }
        return text;
    }

    // In microseconds, so 5 s. SetUp() reads it once, and later changes have no effect on the
    // connection.
    std::uint64_t timeout_usec_ = 5'000'000;
    OpticsService::Options options_;
    // The daemon is declared before its users and so is destroyed after the source, the simulator
    // and the host that are connected to it.
    sim::PrivateBus bus_;
    vistrel_test::Host host_;
    std::optional<OpticsService> service_;
    std::optional<OpticsdDbusDataSource> source_;
    Recorder listener_;
};

TEST_F(DbusSourceTest, QueriesAnswerTheServiceFacts) {
    // Facts not set here, such as the controllable focus and day, are answered with the
    // simulator's own starting values.
    sim::OpticsFacts f;
    f.calibration_data_path = "/cal/L7.json";
    f.optics_name = "L7";
    f.current_lens_id = 7;
    f.min_dioptre = 0.25;
    f.max_dioptre = 4.5;
    f.magnification = 2.5;
    f.max_magnification = 30.0;
    f.zoom_trace_enabled = false;
    f.controllable_day_night = false;
    f.day_night_mode = "on";
    f.light_measure = 12.5;
    f.iris_type = "DC";
    service_->set_facts(f);

    OpticsdDbusDataSource& s = *source_;
    EXPECT_EQ(s.getControllableFocus(), true);
    EXPECT_EQ(s.getControllableDayNight(), false);
    EXPECT_EQ(s.getResetReady(), true);
    EXPECT_EQ(s.getMagnification(), 2.5);
    EXPECT_EQ(s.getMaxMagnification(), 30.0);
    EXPECT_EQ(s.getIsDay(), true);
    EXPECT_EQ(s.getDayNightMode(), "on");
    EXPECT_EQ(s.getLightMeasure(), 12.5);
    EXPECT_EQ(s.getCalibrationDataPath(), "/cal/L7.json");
    EXPECT_EQ(s.getOpticsName(), "L7");
    // The two flags are p_iris and dc_iris, in this order; "DC" sets only the second.
    EXPECT_EQ(s.getIrisType(), (IrisTypeInfo{"DC", false, true}));
    EXPECT_EQ(s.getMinDioptre(), 0.25);
    EXPECT_EQ(s.getMaxDioptre(), 4.5);
    EXPECT_EQ(s.getCurrentLensId(), 7);
    EXPECT_EQ(s.getZoomTraceEnabled(), false);
    // Nothing is cached: every query asks again.
    EXPECT_EQ(s.getCurrentLensId(), 7);
    EXPECT_EQ(service_->calls("com.velk.Optics2.CurrentLensId"), 2u);
    EXPECT_TRUE(host_.logs().empty()) << logs();
}

TEST_F(DbusSourceTest, TextConversions) {
    // Only the exact text "day" means day. Other case, a trailing blank or an empty text gives
    // false, which is still an answer and not an empty optional.
    const struct {
        const char* reply;
        std::optional<bool> is_day;
    } day_cases[] = {{"day", true}, {"Day", false}, {"night", false}, {"", false}, {"day ", false}};
    for (const auto& c : day_cases) {
        service_->reply_with("com.velk.DayNight1.GetDayNight", std::string(c.reply));
        EXPECT_EQ(source_->getIsDay(), c.is_day) << '"' << c.reply << '"';
    }
    // The reset status follows the same rule: "ready" in exactly this spelling is true, other text
    // false.
    for (const auto& [status, ready] : std::vector<std::pair<std::string, bool>>{
             {"ready", true}, {"Ready", false}, {"", false}}) {
        service_->reply_with("com.velk.Optics2.ResetStatus", status);
        EXPECT_EQ(source_->getResetReady(), ready) << status;
    }

    // Six texts are known. DC sets the DC flag, P, i-CS and Camblock set the P-iris flag, and
    // Manual and Unknown set neither but are still valid answers without a log line.
    const struct {
        const char* text;
        bool p_iris;
        bool dc_iris;
    } iris_cases[] = {{"Manual", false, false}, {"Unknown", false, false},
                      {"DC", false, true},      {"P", true, false},
                      {"i-CS", true, false},    {"Camblock", true, false}};
    for (const auto& c : iris_cases) {
        service_->reply_with("com.velk.Iris1.IrisType", std::string(c.text));
        EXPECT_EQ(source_->getIrisType(), (IrisTypeInfo{c.text, c.p_iris, c.dc_iris})) << c.text;
    }
    // Checked before the unknown text below, which is expected to log.
    EXPECT_TRUE(host_.logs().empty()) << logs();

    // The comparison is case-sensitive, so "dc" is not the known "DC": the query answers nothing
    // and logs the text at level 2. The line is counted before probe(), which asks for the iris
    // type again.
    service_->reply_with("com.velk.Iris1.IrisType", std::string("dc"));
    EXPECT_FALSE(source_->getIrisType());
    EXPECT_EQ(logged(2, "Unexpected value of iris type:dc"), 1u) << logs();
    // A probe does not fail on the unknown iris type; it leaves the text empty and both flags
    // false.
    const OpticsInfo info = source_->probe();
    EXPECT_FALSE(info.dc_iris);
    EXPECT_FALSE(info.p_iris);
    EXPECT_EQ(info.iris_type, "");
}

// What a probe gives when no query is answered. Fields not named here are compared with a
// default-constructed OpticsInfo, so a changed default there has to be matched by the probe as
// well.
void expect_absent_defaults(const OpticsInfo& info) {
    OpticsInfo expected;
    expected.optics_name = "Unknown";
    expected.current_lens_id = -1;
    expected.magnification = 1.0;
    expected.max_magnification = 1.0;
    expected.max_dioptre = 1.0;
    expected.light_measure = -1.0;
    expected.current_ir_cut = true;
    expected.zoom_trace_enabled = true;
    EXPECT_EQ(info, expected);
    EXPECT_FALSE(info.day_night_mode);
}

TEST_F(DbusSourceTest, AbsentServiceProbesTheDefaults) {
    // The bus works but nobody owns this name, so the queries fail at the daemon and not for lack
    // of a connection.
    OpticsdDbusDataSource elsewhere(host_.bus(), "com.velk.Nobody", service_->path());
    expect_absent_defaults(elsewhere.probe());
    EXPECT_FALSE(elsewhere.getDioptreHandle());
    EXPECT_FALSE(elsewhere.getControllableDayNight());

    // Without a bus object the service is as absent, and nothing is logged.
    OpticsdDbusDataSource without_bus(nullptr, service_->name(), service_->path());
    expect_absent_defaults(without_bus.probe());
    EXPECT_FALSE(without_bus.getLightMeasureHandle());
    // With no bus there is nothing to follow, yet starting must not throw, and neither must
    // stopping afterwards.
    without_bus.startListening(nullptr, &listener_);
    without_bus.stopListening();
    EXPECT_TRUE(host_.logs().empty()) << logs();
}

TEST_F(DbusSourceTest, ServiceOffTheBusIsAbsent) {
    // With on_bus false the simulator exists but does not own its name, so the source finds nobody
    // to ask under it.
    OpticsService off(bus_.address(), {.name = "com.velk.OpticsOff", .on_bus = false});
    OpticsdDbusDataSource source(host_.bus(), off.name(), off.path());
    expect_absent_defaults(source.probe());
}

TEST_F(DbusSourceTest, FaultsPerMemberAnswerNothing) {
    // Chosen to cover different reply types: a boolean, a double, strings, an int32 and a file
    // descriptor.
    const std::string members[] = {
        "com.velk.Focus1.ControllableFocus", "com.velk.Zoom1.GetMagnification",
        "com.velk.DayNight1.GetDayNight",    "com.velk.Optics2.OpticsName",
        "com.velk.Optics2.CurrentLensId",    "com.velk.Focus1.GetDioptreHandle",
    };
    // Maps a member name to the getter that calls it and tells only whether a value came back. The
    // comparisons follow the order of the array, and the handle is what remains at the end, so a
    // new member needs its own branch.
    auto answered = [&](const std::string& member) -> bool {
        if (member == members[0])
            return source_->getControllableFocus().has_value();
        if (member == members[1])
            return source_->getMagnification().has_value();
        if (member == members[2])
            return source_->getIsDay().has_value();
        if (member == members[3])
            return source_->getOpticsName().has_value();
        if (member == members[4])
            return source_->getCurrentLensId().has_value();
        const auto fd = source_->getDioptreHandle();
        // A handle that was received belongs to the caller, so it is closed here even though only
        // its presence matters.
        if (fd) {
            close(*fd);
        }
        return fd.has_value();
    };
    // The member is asked once without a fault first. This shows that the getter works, so the two
    // failures that follow come from the injected fault.
    for (const std::string& member : members) {
        EXPECT_TRUE(answered(member)) << member;
        service_->fail(member, "org.freedesktop.DBus.Error.Failed", "broken");
        EXPECT_FALSE(answered(member)) << member << " with an error reply";
        service_->clear_faults();
        // A value of another type than the one read.
        service_->reply_with(member, std::int64_t{3});
        EXPECT_FALSE(answered(member)) << member << " as an int64";
        service_->clear_faults();
    }
    // A lens id of another integer type is no lens id either.
    service_->reply_with("com.velk.Optics2.CurrentLensId", std::uint32_t{3});
    EXPECT_FALSE(source_->getCurrentLensId());
    EXPECT_TRUE(host_.logs().empty()) << logs();
}

class SlowServiceTest : public DbusSourceTest {
  protected:
    // Runs before SetUp(), which passes the value on when it connects: 300'000 microseconds, or
    // 300 ms, per call.
    SlowServiceTest() { timeout_usec_ = 300'000; }
};

TEST_F(SlowServiceTest, ReplyLaterThanTheTimeOutIsNothing) {
    // Ten times the time-out. The 2 s limit below is shorter than this delay, so staying under it
    // means that the time-out ended the call; the 250 ms limit leaves some tolerance below the
    // nominal 300 ms.
    service_->delay("com.velk.Zoom1.GetMagnification", 3s);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(source_->getMagnification());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    // A slow reply within the time-out is an answer.
    service_->delay("com.velk.Zoom1.GetMagnification", 50ms);
    // An empty optional does not equal 1.0, so this also fails if the second call times out.
    EXPECT_EQ(source_->getMagnification(), 1.0);
}

TEST_F(DbusSourceTest, SlowProbeIsLogged) {
    const std::regex took("Took ([0-9]+)ms to probe the optics\\.");
    // A probe without delays, to show that the duration is not logged for a quick one. Its log is
    // not cleared, so the count of one further down also means that it logged nothing else.
    source_->probe();
    for (const auto& e : host_.logs()) {
        EXPECT_FALSE(std::regex_match(e.text, took)) << e.text;
    }
    // The probe asks for one member after the other, so the delays add up: 60 ms and 60 ms make at
    // least 120 ms. The limit of 100 below could not be reached by one delay alone.
    service_->delay("com.velk.Iris1.IrisType", 60ms);
    service_->delay("com.velk.Focus1.MaxDioptre", 60ms);
    source_->probe();
    ASSERT_EQ(host_.logs().size(), 1u) << logs();
    std::smatch match;
    const std::string text = host_.logs().front().text;
    ASSERT_TRUE(std::regex_match(text, match, took)) << text;
    EXPECT_EQ(host_.logs().front().level, 3);
    EXPECT_GE(std::stoi(match[1]), 100);
}

TEST_F(DbusSourceTest, HandlesBelongToTheCallerAndReachOpticsd) {
    // Counted first: the simulator lets go of its end of each socket some time after the
    // caller closed its own, so a count taken later may still hold one of them.
    const std::size_t before = open_descriptors();
    const auto dioptre = source_->getDioptreHandle();
    ASSERT_TRUE(dioptre);
    const std::string line = "SETDIOPTRESPEED 1.000000\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
    // test program.
    ASSERT_EQ(send(*dioptre, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    // The simulator reads its sockets on its own, so the command shows up some time after send()
    // returns. The outer list has one entry per handle given out, the inner one the lines received
    // on it.
    ASSERT_TRUE(host_.run_until([&] {
        const auto commands = service_->dioptre_commands();
        return commands.size() == 1 && commands[0].size() == 1;
    }));
    // The line end "\r\n" marks the end of a command and is not part of what the simulator
    // records.
    EXPECT_EQ(service_->dioptre_commands()[0][0], "SETDIOPTRESPEED 1.000000");
    close(*dioptre);

    // With three handles a round, 150 descriptors are opened and closed. Even one leaked in a
    // single round would keep the final count above the first.
    for (int i = 0; i < 50; ++i) {
        for (auto handle : {source_->getDioptreHandle(), source_->getFNumberHandle(),
                            source_->getLightMeasureHandle()}) {
            ASSERT_TRUE(handle);
            ASSERT_GE(*handle, 1);
            // A child process never inherits an opticsd socket.
            ASSERT_EQ(fcntl(*handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(*handle);
        }
    }
    // Nothing was written to these sockets, so the list counts handles given out, including those
    // without a command. The dioptre handle would not give a round number, as one was already
    // taken above.
    EXPECT_EQ(service_->f_number_commands().size(), 50u);
    // The simulator's thread lets go of its ends once it saw the caller's close, so the count
    // comes back a little later; a duplicate the caller did not own would keep it above.
    EXPECT_TRUE(host_.run_until([&] { return open_descriptors() == before; }))
        << open_descriptors() << " descriptors open, " << before << " before";
}

TEST(OpticsHandleStep, DescriptorsBelowOneAreRefused) {
    // A bus daemon never delivers such a descriptor, so the step is held on its own.
    for (int fd : {0, -1}) {
        // 0 is a valid descriptor number to the system but is refused here just like -1. FAIL()
        // reports the case in which no exception comes.
        try {
            OpticsdDbusDataSource::adopt_handle(fd);
            FAIL() << fd << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid file descriptor");
        }
    }
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // adopt_handle duplicates: the result is a new descriptor and the one passed in stays open, so
    // both have to be closed by their owners. The write succeeds because the other end of the pair
    // is still open.
    const int copy = OpticsdDbusDataSource::adopt_handle(pair[0]);
    EXPECT_NE(copy, pair[0]);
    EXPECT_EQ(write(copy, "x", 1), 1);
    close(copy);
    // Closed before the last check on purpose. The number still passes the test for values below
    // one but no longer names an open descriptor, so the duplication fails.
    close(pair[0]);
    close(pair[1]);
    // A failed duplication answers -1.
    EXPECT_EQ(OpticsdDbusDataSource::adopt_handle(pair[0]), -1);
}

TEST_F(DbusSourceTest, SignalsReachTheListener) {
    source_->startListening(host_.bus()->get_bus(), &listener_);
    // Signals are passed on one by one, even if the state stays the same: "night" and "Day" both
    // mean not day, so "day:0" is recorded twice.
    service_->emit_day_night_changed("day", "auto", 3.0);
    service_->emit_day_night_changed("night", "auto", 3.0);
    service_->emit_day_night_changed("Day", "auto", 3.0);
    // One signal may carry several properties. The unknown "Foo" is skipped without ending the
    // signal, and the others are reported in the order they have in it.
    service_->emit_properties_changed(kOptics, {{"Foo", std::int32_t{1}},
                                                {"ResetStatus", std::string("ready")},
                                                {"CurrentLensId", std::int32_t{3}}});
    service_->emit_properties_changed(kDayNight, {{"DayNightMode", std::string("off")}});
    service_->emit_properties_changed(kZoom, {{"ZoomTraceEnabled", false}});
    service_->emit_properties_changed(kZoom, {{"ZoomTraceEnabled", true}});
    // Followed keys on the wrong interface, and an interface not followed.
    service_->emit_properties_changed(kZoom, {{"ResetStatus", std::string("ready")}});
    service_->emit_properties_changed("com.velk.Focus1", {{"CurrentLensId", std::int32_t{4}}});
    settle();
    // Eight events from eight followed values: three day/night signals, two optics properties, one
    // mode and two zoom traces. The last two signals add nothing.
    EXPECT_EQ(listener_.events,
              (std::vector<std::string>{"day:1", "day:0", "day:0", "ready:1", "lens:3", "mode:off",
                                        "zoom:0", "zoom:1"}));
    EXPECT_EQ(logged(4, "Received optics status: ready"), 1u) << logs();
    EXPECT_EQ(logged(4, "Received current lens id: 3"), 1u);
    EXPECT_EQ(logged(4, "Zoom trace: disabled"), 1u);
    EXPECT_EQ(logged(4, "Zoom trace: enabled"), 1u);
    // Four in all, so day/night changes and mode changes are reported to the listener without a
    // log line.
    EXPECT_EQ(host_.logs().size(), 4u) << logs();
}

TEST_F(DbusSourceTest, MalformedSignalsKeepWhatWasDelivered) {
    source_->startListening(host_.bus()->get_bus(), &listener_);
    // The signal needs three arguments, two strings and a double. This one stops after the first
    // and the next has an int in place of the double; both log a parse failure and report nothing,
    // although "day" itself could be read.
    service_->emit_signal(kDayNight, "DayNightChanged",
                          [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "day"); });
    service_->emit_signal(kDayNight, "DayNightChanged", [](sd_bus_message* m) {
        return sd_bus_message_append(m, "ssi", "day", "auto", 1);
    });
    // The lens id as another integer type ends the signal: what follows is dropped.
    service_->emit_properties_changed(kOptics, {{"ResetStatus", std::string("busy")},
                                                {"CurrentLensId", std::uint32_t{5}},
                                                {"ResetStatus", std::string("ready")}});
    // Here the wrong type comes first, so not even the valid "ready" behind it is delivered.
    service_->emit_properties_changed(
        kOptics, {{"CurrentLensId", std::int64_t{6}}, {"ResetStatus", std::string("ready")}});
    // A boolean where a text is expected, followed by bodies of the wrong shape: no dictionary, a
    // dictionary of plain ints in place of variants, and nothing at all.
    service_->emit_properties_changed(kOptics, {{"ResetStatus", true}});
    service_->emit_signal("org.freedesktop.DBus.Properties", "PropertiesChanged",
                          [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kOptics); });
    service_->emit_signal(
        "org.freedesktop.DBus.Properties", "PropertiesChanged", [](sd_bus_message* m) {
            return sd_bus_message_append(m, "sa{si}as", kOptics, 1, "CurrentLensId", 8, 0);
        });
    service_->emit_signal("org.freedesktop.DBus.Properties", "PropertiesChanged",
                          [](sd_bus_message*) { return 0; });
    settle();
    // Only "busy" survives, as it stood before the wrong lens id in its signal. What was reported
    // before an error is not taken back.
    EXPECT_EQ(listener_.events, (std::vector<std::string>{"ready:0"}));
    EXPECT_EQ(logged(4, "Failed to parse day/night signal"), 2u) << logs();
    EXPECT_EQ(logged(4, "Received optics status: busy"), 1u) << logs();
}

TEST_F(DbusSourceTest, ListeningIsRefusedTwiceAndEndsWithStop) {
    // Two checks in one: the inner handler compares the text and throws again, so that
    // EXPECT_THROW can see the type. Without the rethrow the outer check would fail.
    EXPECT_THROW(
        {
            try {
                static_cast<OpticsDataSource&>(*source_).startListening(listener_);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Use the other startListening(..)");
                throw;
            }
        },
        std::runtime_error);

    source_->startListening(host_.bus()->get_bus(), &listener_);
    try {
        source_->startListening(host_.bus()->get_bus(), &listener_);
        FAIL() << "listening twice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Already listening, do you want multiple listeners?");
    }
    // A refused second start must leave the first one working; settle() succeeds only if the
    // marker still reaches the listener.
    settle();

    source_->stopListening();
    // After the stop, listener_ can no longer show when the signals have arrived. A second source
    // on the same connection does: once its marker is in, the "night" before it has passed as
    // well, and an empty first listener means something.
    Recorder other;
    OpticsdDbusDataSource witness(host_.bus(), service_->name(), service_->path());
    witness.startListening(host_.bus()->get_bus(), &other);
    service_->emit_day_night_changed("night");
    service_->emit_focus_reset_done();
    ASSERT_TRUE(host_.run_until([&] { return other.resets == 1; }));
    EXPECT_TRUE(listener_.events.empty());

    // Stopping returns the source to a state from which it can start again. The single "day:0"
    // shows that the signal sent in between is not delivered late.
    source_->startListening(host_.bus()->get_bus(), &listener_);
    service_->emit_day_night_changed("night");
    settle();
    EXPECT_EQ(listener_.events, (std::vector<std::string>{"day:0"}));
}

// A daemon that allows the source's connection only so many match rules: the sender check
// takes the first, so each limit makes one of the three rules fail. The limit is a bus-wide
// element, so the policy text closes the policy around it.
sim::PrivateBus bus_allowing_matches(int rules) {
    return sim::PrivateBus(sim::PrivateBus::WithPolicy{
        "  </policy>\n  <limit name=\"max_match_rules_per_connection\">" + std::to_string(rules) +
        "</limit>\n  <policy context=\"default\">\n"});
}

TEST(OpticsMatchFailures, EachRuleHasItsTextAndEarlierRulesStayInstalled) {
    // With a limit of 1 the owner rule uses it up and the day/night rule fails. With 2 the
    // properties rule fails, and with 3 the reset-done rule.
    const struct {
        int rules;
        const char* text;
        bool partial;  // an earlier rule is installed
    } cases[] = {
        {1, "Failed to add day/night signal handler...", false},
        {2, "Failed to add properties changed signal handler...", true},
        {3, "Failed to focus reset done signal handler...", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The limit is part of the daemon's configuration, so each case needs its own daemon, and
        // with it a new host, simulator and source.
        sim::PrivateBus bus = bus_allowing_matches(c.rules);
        vistrel_test::Host host;
        host.connect_bus(bus.address());
        OpticsService service(bus.address());
        OpticsdDbusDataSource source(host.bus(), service.name(), service.path());
        Recorder recorder;
        // Returns the text of the exception, or an empty string if listening started, so both
        // attempts can be compared the same way.
        auto listen_error = [&]() -> std::string {
            try {
                source.startListening(host.bus()->get_bus(), &recorder);
            } catch (const std::runtime_error& e) {
                return e.what();
            }
            return "";
        };
        EXPECT_EQ(listen_error(), c.text);
        // The second attempt shows what the first left behind. With none of the three signal rules
        // installed it fails in the same way again; with at least one kept, the source regards
        // itself as listening.
        EXPECT_EQ(listen_error(),
                  c.partial ? "Already listening, do you want multiple listeners?" : c.text);
    }
}

TEST_F(DbusSourceTest, OnlyItsObjectPathIsFollowed) {
    // The name is the one the source follows and only the path differs: the service sends from
    // "/a/c" while the source listens on "/a/b".
    OpticsService other(bus_.address(), {.name = "com.velk.Optics.Other", .path = "/a/c"});
    OpticsdDbusDataSource source(host_.bus(), "com.velk.Optics.Other", "/a/b");
    Recorder recorder;
    source.startListening(host_.bus()->get_bus(), &recorder);
    other.emit_day_night_changed("day");
    source_->startListening(host_.bus()->get_bus(), &listener_);
    settle();
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(DbusSourceTest, ForgedSignalsReachNoListener) {
    source_->startListening(host_.bus()->get_bus(), &listener_);
    Vistrel::BusPtr forger = sim::connect_bus(bus_.address());
    // Sends a signal that matches the service's path, interface and member but comes from the
    // forger's own connection, so only the sender tells it apart. A lambda with ASSERT returns
    // from itself only, not from the test.
    auto forge = [&](const char* interface, const char* member, auto... args) {
        sd_bus_message* raw = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(forger.get(), &raw, service_->path().c_str(), interface,
                                            member),
                  0);
        Vistrel::MessagePtr signal(raw);
        // The first extra argument is the type string for append. A signal without arguments has
        // none, so the call must not even be compiled for it.
        if constexpr (sizeof...(args) > 0) {
            ASSERT_GE(sd_bus_message_append(signal.get(), args...), 0);
        }
        ASSERT_GE(sd_bus_send(forger.get(), signal.get(), nullptr), 0);
        // Nobody runs a loop for the forger's connection, so the message is pushed out here.
        ASSERT_GE(sd_bus_flush(forger.get()), 0);
    };
    // The counter is kept outside this fixture, so other tests may have raised it already. Only
    // differences from this starting value are compared.
    const std::uint64_t dropped = Vistrel::host::dropped_signals();
    forge(kDayNight, "DayNightChanged", "ssd", "night", "auto", 1.0);
    forge(kOptics, "FocusPositionResetDone");
    forge("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as", kOptics, 1,
          "CurrentLensId", "i", 9, 0);
    // Another connection's signals may reach the daemon after the service's marker.
    ASSERT_TRUE(host_.run_until([&] { return Vistrel::host::dropped_signals() == dropped + 3; }));
    // Shows that signals of the real owner still get through after the drops. Its marker is taken
    // out again, so the checks below expect an empty record and no resets.
    settle();
    EXPECT_TRUE(listener_.events.empty());
    EXPECT_EQ(listener_.resets, 0);

    // Each one is told at level 4 (sender, member, the owner it had to come from) and counted.
    const char* forger_name = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(forger.get(), &forger_name), 0);
    for (const std::string member :
         {"com.velk.DayNight1.DayNightChanged", "com.velk.Optics2.FocusPositionResetDone",
          "org.freedesktop.DBus.Properties.PropertiesChanged"}) {
        EXPECT_EQ(host_.count_logs(4, "Dropped signal " + member + " from " + forger_name +
                                          ": not the owner of " + service_->name() + " (" +
                                          service_->unique_name() + ")"),
                  1u)
            << member;
    }

    // Below level 4 nothing is told, but the drop is still counted.
    host_.clear_logs();
    // With the threshold at 3, lines of level 4 are suppressed. It is set back to 4 before the
    // check because it is not part of the fixture and would carry over into later tests.
    Vistrel::host::set_log_threshold(3);
    forge(kOptics, "FocusPositionResetDone");
    ASSERT_TRUE(host_.run_until([&] { return Vistrel::host::dropped_signals() == dropped + 4; }));
    Vistrel::host::set_log_threshold(4);
    EXPECT_TRUE(host_.logs().empty());
}

TEST_F(DbusSourceTest, SignalsOfARestartedServiceCount) {
    source_->startListening(host_.bus()->get_bus(), &listener_);
    const std::string first = service_->unique_name();
    service_->restart();
    // The check on senders compares unique names, so this makes sure that the restart really gave
    // the service a new one. Otherwise the rest would pass without the owner having changed.
    EXPECT_NE(service_->unique_name(), first);
    service_->emit_day_night_changed("night");
    settle();
    EXPECT_EQ(listener_.events, (std::vector<std::string>{"day:0"}));
    // Queries reach the new connection too.
    EXPECT_EQ(source_->getOpticsName(), "SimLens");
}

TEST_F(DbusSourceTest, ServiceComingLaterIsFollowed) {
    OpticsService late(bus_.address(), {.name = "com.velk.Optics.Late", .on_bus = false});
    OpticsdDbusDataSource source(host_.bus(), "com.velk.Optics.Late", late.path());
    Recorder recorder;
    source.startListening(host_.bus()->get_bus(), &recorder);
    late.emit_day_night_changed("night");  // not the owner yet: nobody is
    late.take_name();
    late.emit_day_night_changed("day");
    late.emit_focus_reset_done();
    // settle() would not do here: it sends its marker from the fixture's own service, which this
    // source does not follow.
    ASSERT_TRUE(host_.run_until([&] { return recorder.resets == 1; }));
    // The exact list also shows that the "night" sent before the name was taken, which would read
    // "day:0", was not delivered.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"day:1", "reset_done"}));
}

// The daemon refuses GetNameOwner: the owner cannot be learned, so every signal counts.
class UnknownOwnerTest : public ::testing::Test {
  protected:
    // Only the question for the owner is denied. Adding match rules is still allowed, so the
    // source can listen but does not learn whose signals to take.
    sim::PrivateBus bus_{sim::PrivateBus::WithPolicy{
        "    <deny send_destination=\"org.freedesktop.DBus\" "
        "send_interface=\"org.freedesktop.DBus\" send_member=\"GetNameOwner\"/>\n"}};
    vistrel_test::Host host_;
};

TEST_F(UnknownOwnerTest, SignalsAreTakenFromAnySenderAndThatIsLoggedOnce) {
    host_.connect_bus(bus_.address());
    OpticsService service(bus_.address());
    OpticsdDbusDataSource source(host_.bus(), service.name(), service.path());
    Recorder recorder;
    source.startListening(host_.bus()->get_bus(), &recorder);
    service.emit_day_night_changed("night");

    // A connection that does not own the service's name. With a known owner its signal would be
    // dropped, as the test with forged signals shows; here it is expected to count.
    Vistrel::BusPtr other = sim::connect_bus(bus_.address());
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(other.get(), &raw, service.path().c_str(),
                                        "com.velk.Optics2", "FocusPositionResetDone"),
              0);
    Vistrel::MessagePtr signal(raw);
    ASSERT_GE(sd_bus_send(other.get(), signal.get(), nullptr), 0);
    ASSERT_GE(sd_bus_flush(other.get()), 0);
    ASSERT_TRUE(host_.run_until([&] { return recorder.resets == 1; }));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"day:0", "reset_done"}));

    // The message is searched for part of its text. Signals from two senders were taken, yet the
    // fallback must be told once and not per signal.
    std::size_t fallbacks = 0;
    for (const auto& e : host_.logs()) {
        fallbacks += e.level == 2 && e.text.find("taken from any sender") != std::string::npos;
    }
    EXPECT_EQ(fallbacks, 1u);
}

}  // namespace

namespace {

// Builds a message that is never sent and writes the given sender into it, so the check can be
// tried with any sender without a second connection. Path, interface and member do not matter for
// it.
Vistrel::MessagePtr signal_from(sd_bus* bus, const char* sender) {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(sd_bus_message_new_signal(bus, &raw, "/x", "com.velk.X", "Y"), 0);
    Vistrel::MessagePtr m(raw);
    EXPECT_GE(sd_bus_message_set_sender(m.get(), sender), 0);
    return m;
}

TEST(SignalSenderCheck, OnlyTheOwnerCountsWhileFollowed) {
    sim::PrivateBus bus;
    Vistrel::BusPtr client = sim::connect_bus(bus.address());
    OpticsService service(bus.address());
    SignalSenderCheck check(service.name());
    // Before follow() there is no owner to compare with, so even a sender that is not the service
    // is accepted.
    EXPECT_TRUE(check.accepts(signal_from(client.get(), ":1.999").get()));  // not following
    check.follow(client.get());
    EXPECT_TRUE(check.checking());
    EXPECT_TRUE(check.accepts(signal_from(client.get(), service.unique_name().c_str()).get()));
    // The same sender that was accepted before follow() is refused now; the only difference is
    // that the owner is known.
    EXPECT_FALSE(check.accepts(signal_from(client.get(), ":1.999").get()));
    check.stop();
    EXPECT_FALSE(check.checking());
}

TEST(SignalSenderCheck, RefusedOwnerMatchFallsBackToAccepting) {
    sim::PrivateBus bus{sim::PrivateBus::WithPolicy{
        "    <deny send_destination=\"org.freedesktop.DBus\" "
        "send_interface=\"org.freedesktop.DBus\" send_member=\"AddMatch\"/>\n"}};
    Vistrel::BusPtr client = sim::connect_bus(bus.address());
    OpticsService service(bus.address());
    SignalSenderCheck check(service.name());
    // The daemon refuses the rule that would report changes of the owner. follow() does not throw;
    // it leaves the check off, and accepts() takes any sender again.
    check.follow(client.get());
    EXPECT_FALSE(check.checking());
    EXPECT_TRUE(check.accepts(signal_from(client.get(), ":1.999").get()));
}

}  // namespace

namespace {

// An asynchronous call waits as long as a synchronous one, not sd-bus's 25 s.
TEST_F(SlowServiceTest, AsynchronousCallsEndAtTheBusTimeOut) {
    // The 5 s delay is longer than the 3 s that run_until waits, so a reply seen in time cannot be
    // the service's own. It has to be the error that sd-bus makes up when the time-out ends the
    // call.
    service_->delay("com.velk.DayNight1.SetEnvironmentState", 5s);
    sd_bus* bus = host_.bus()->get_bus();
    sd_bus_message* raw = nullptr;
    ASSERT_GE(
        sd_bus_message_new_method_call(bus, &raw, service_->name().c_str(),
                                       service_->path().c_str(), kDayNight, "SetEnvironmentState"),
        0);
    Vistrel::MessagePtr call(raw);
    ASSERT_GE(sd_bus_message_append(call.get(), "s", "day"), 0);
    vistrel_test::BusReply reply;
    const auto began = std::chrono::steady_clock::now();
    // The last argument asks for the connection's own time-out, which this fixture has set to 300
    // ms. The 2 s limit below would not hold with sd-bus's default.
    vistrel_test::call_async(bus, call.get(), reply, vistrel_test::kBusTimeout);
    ASSERT_TRUE(host_.run_until([&] { return reply.done; }, 3s));
    EXPECT_FALSE(reply.error_name.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

}  // namespace

namespace {

// The AddMatch rules the source sends, as a monitor of the bus daemon sees them.
TEST(OpticsMatchRules, NameTheObjectPathAndNoSender) {
    sim::PrivateBus bus;
    Vistrel::BusPtr monitor = sim::connect_bus(bus.address());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The arguments are an array with one match rule and the flags 0. The monitor must be in place
    // before the source starts, as it sees only what passes through the daemon from then on.
    ASSERT_GE(sd_bus_call_method(monitor.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error,
                                 nullptr, "asu", 1,
                                 "type='method_call',interface='org.freedesktop.DBus',"
                                 "member='AddMatch'",
                                 0u),
              0)
        << (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    std::vector<std::string> rules;
    sd_bus_slot* raw = nullptr;
    ASSERT_GE(sd_bus_add_filter(
                  monitor.get(), &raw,
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                      const char* rule = nullptr;
                      // The rule text points into the message, so it is copied into the vector
                      // while the message is still alive.
                      if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus", "AddMatch") &&
                          sd_bus_message_read(m, "s", &rule) > 0) {
                          static_cast<std::vector<std::string>*>(userdata)->push_back(rule);
                      }
                      // Handled: a monitor must never answer what it sees.
                      return 1;
                  },
                  &rules),
              0);
    // Declared after the vector, so the filter is gone before the vector it fills.
    Vistrel::SlotPtr filter(raw);

    vistrel_test::Host host;
    host.connect_bus(bus.address());
    OpticsdDbusDataSource source(host.bus(), "com.velk.Optics", "/a/b");
    Recorder listener;
    source.startListening(host.bus()->get_bus(), &listener);

    // Ends with the fourth rule or after 5 s. When nothing is ready it waits up to 100 ms for the
    // next message, so the loop does not spin.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (rules.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        if (sd_bus_process(monitor.get(), nullptr) == 0) {
            sd_bus_wait(monitor.get(), 100'000);
        }
    }
    // Asserted before the elements are read, since after a time-out the vector may be shorter. The
    // source does not own these rules' order by chance: the first place goes to the sender check.
    ASSERT_EQ(rules.size(), 4u);
    // The owner is followed first; then the three signals, in this order.
    EXPECT_NE(rules[0].find("member='NameOwnerChanged',arg0='com.velk.Optics'"), std::string::npos)
        << rules[0];
    EXPECT_EQ(rules[1],
              "type='signal',interface='com.velk.DayNight1',path='/a/b',member='DayNightChanged'");
    EXPECT_EQ(rules[2],
              "type='signal',interface='org.freedesktop.DBus.Properties',path='/a/b',"
              "member='PropertiesChanged'");
    EXPECT_EQ(rules[3],
              "type='signal',interface='com.velk.Optics2',path='/a/b',"
              "member='FocusPositionResetDone'");
}

}  // namespace

namespace {

// A bus daemon that does not answer: following the owner times out, and the check falls
// back to accepting instead of dropping every signal.
TEST(SignalSenderCheck, TimedOutOwnerLookUpFallsBackToAccepting) {
    sim::PrivateBus bus;
    OpticsService service(bus.address());
    // The 200'000 microseconds are this connection's time-out for a call; they keep the test
    // short, as the frozen daemon lets the calls in follow() run into it.
    Vistrel::BusPtr client = sim::connect_bus(bus.address(), 200'000);
    SignalSenderCheck check(service.name());
    // Waits for the connection's Hello, which sd-bus waits for without a time-out.
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(client.get(), &unique), 0);
    // A stopped daemon keeps its sockets open, so requests can still be sent and simply get no
    // reply. Killing it would give a connection error, which is another case.
    ASSERT_EQ(kill(bus.pid(), SIGSTOP), 0);
    const auto began = std::chrono::steady_clock::now();
    check.follow(client.get());
    const auto took = std::chrono::steady_clock::now() - began;
    // The daemon is woken before the results are judged, so a failed expectation below does not
    // leave it frozen when the simulator and the bus are shut down.
    ASSERT_EQ(kill(bus.pid(), SIGCONT), 0);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(check.checking());
    EXPECT_TRUE(check.accepts(signal_from(client.get(), ":1.999").get()));
}

}  // namespace
