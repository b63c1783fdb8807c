// "OpticsdConnection" built from the plug-in's registry against the optics service
// simulator on a private bus: its lens model writes the optics caches through the datacache
// stand-in and its opticsd peers answer on the sockets the service hands out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bus_connection.h"
#include "datacache_standin/control.h"
#include "destruction_log.h"
#include "harness.h"
#include "optics_inbound.h"
#include "optics_service.h"
#include "opticsd_outbound.h"
#include "private_bus.h"

namespace {

namespace standin = datacache_standin;
using namespace std::chrono_literals;
using vistrel_test::Host;
using vistrel_test::TestBlock;

// Runs the block against a simulated optics service and compares both ends: what the block
// publishes, logs and exposes as fd ports, and what the simulator records as bus calls and socket
// commands. The fixture owns the bus, the simulator, the host loop and the block. A test sets up
// faults or facts that concern construction, calls make(), usually start(), then sets inputs, runs
// the block and pumps the host loop until the other side shows the effect. Where something must
// happen the wait ends on a condition; where nothing may happen the loop runs for a fixed time and
// the counts are compared afterwards.
const char* const kInbound = "optics/opticsd_inbound";

// Fills `lens` with default lens facts besides the given service facts, so that tick() has a lens
// model to advance.
sim::OpticsService::Options lens_options(sim::OpticsFacts facts = {}) {
    sim::OpticsService::Options options;
    options.facts = std::move(facts);
    options.lens = sim::LensFacts{};
    return options;
}

class OpticsdConnectionTest : public ::testing::Test {
  protected:
    explicit OpticsdConnectionTest(sim::OpticsFacts facts = {})
        : cleared_((standin::reset(), true)), service_(bus_.address(), lens_options(facts)) {
        host_.connect_bus(bus_.address());
    }
    // The block goes first, while the bus, the service and the host are still alive and before the
    // caches are reset underneath it.
    ~OpticsdConnectionTest() override {
        block_.reset();
        standin::reset();
    }

    Vistrel::BlockConfiguration config() const {
        Vistrel::BlockConfiguration c;
        c.set("dbus_service", sim::kOpticsService);
        c.set("dbus_object", sim::kOpticsPath);
        c.set("channel", 0);
        return c;
    }
    void make() { block_ = host_.make("OpticsdConnection", "optics", config()); }
    void start() {
        block_->start();
        // The first values are in and the signal matches are made.
        service_round_trip();
    }
    // Once this returns, the bus daemon and the service have handled every message the host
    // sent before, and the host has dispatched what they sent back before the answer.
    void service_round_trip() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(host_.bus()->get_bus(), service_.name().c_str(), "/",
                                         "org.freedesktop.DBus.Peer", "Ping", &error, &reply, "");
        EXPECT_GE(r, 0) << (error.message != nullptr ? error.message : "");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        host_.settle();
    }

    // One frame at `t` (now when not given): the lens model writes the caches at the frame's
    // time, the frame goes to the superblock, and the loop runs until `done` or for about
    // 20 ms.
    void frame(
        const std::function<bool()>& done = [] { return false; },
        std::optional<sim::LensTime> at = std::nullopt) {
        const sim::LensTime t = at.value_or(sim::lens_now());
        service_.tick(t);
        block_->set_input("timestamp_in",
                          frame_timestamp{t.seconds, static_cast<std::int32_t>(t.microseconds)});
        host_.run_until(done, 20ms);
    }
    std::size_t unread(const char* fdport) {
        for (const auto& p : block_->block().get_fdports_info()) {
            if (p.name == fdport) {
                int n = 0;
                ::ioctl(p.fd, FIONREAD, &n);
                return static_cast<std::size_t>(n);
            }
        }
        ADD_FAILURE() << "no fd port " << fdport;
        return 0;
    }
    std::vector<std::string> f_number_lines() {
        const auto all = service_.f_number_commands();
        return all.empty() ? std::vector<std::string>{} : all.back();
    }

    // Members are initialized in this order and destroyed in reverse, whatever the initializer
    // list looks like. The reset must stay ahead of the service, and the bus ahead of the service
    // and host that use its address.
    bool cleared_;
    sim::PrivateBus bus_;
    sim::OpticsService service_;
    Host host_;
    std::unique_ptr<TestBlock> block_;
};

// Everything checked here exists after construction alone, so start() is not called.
TEST_F(OpticsdConnectionTest, ExportsTheChildrensPortsAndWiresTheResetDone) {
    make();
    Vistrel::Block& b = block_->block();
    EXPECT_EQ(b.get_inport_names(),
              (std::vector<std::string>{"timestamp_in", "dioptre_ctrl_in", "f_number_in",
                                        "daynight_environment_in"}));
    EXPECT_EQ(b.get_outport_names().size(), 17u);
    EXPECT_EQ(b.get_outport_names().front(), "dioptre_out");
    EXPECT_EQ(b.get_outport_names().back(), "lens_changed_out");
    ASSERT_EQ(b.children().size(), 2u);
    EXPECT_EQ(b.children()[0]->get_name(), "opticsd_inbound");
    EXPECT_EQ(b.children()[1]->get_name(), "opticsd_outbound");
    const auto connections = b.get_connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].from_port, "reset_done_out");
    EXPECT_EQ(connections[0].to_port, "optics_reset_done_in");
    std::vector<std::string> fdports;
    for (const auto& p : b.get_fdports_info()) {
        fdports.push_back(p.name);
    }
    EXPECT_EQ(fdports, (std::vector<std::string>{"dioptre_socket", "light_measure_socket",
                                                 "f_number_socket"}));
    // An input wired to a sibling stays internal: it is missing from the exported names above, and
    // looking it up gives null.
    EXPECT_EQ(b.get_inport("optics_reset_done_in"), nullptr);
}

// The superblock closes the dioptre socket, then drops the data source (its bus matches),
// and only then do its children go (the f-number and light-measure sockets they own).
TEST_F(OpticsdConnectionTest, TearsDownTheDioptreSocketThenTheSourceThenTheChildren) {
    make();
    start();
    // The descriptor numbers are noted while the block lives; afterwards they are the only way to
    // tell which close event belongs to which port.
    std::map<std::string, int> fds;
    for (const auto& p : block_->block().get_fdports_info()) {
        fds[p.name] = p.fd;
    }
    ASSERT_EQ(fds.size(), 3u);
    std::vector<std::string> events;
    {
        // The recording covers just the destruction of the block, and the events are copied out
        // before it ends.
        const destruction_log::Recording recording;
        block_.reset();
        events = recording.events();
    }
    // Index of the first such event, or the size of the list if there is none. Comparing with
    // `end` therefore checks that the event happened at all, which has to be known before its
    // position means anything.
    auto at = [&](const std::string& event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    const auto closed = [&](const char* port) { return at("close " + std::to_string(fds[port])); };
    const auto first_slot = at("slot");
    // Index of the last "slot", found from the back. With five events and the last slot at index
    // 3, the reverse search stops one step in, rend() minus it is 4, and taking 1 off gives 3.
    const auto last_slot =
        events.rend() - std::find(events.rbegin(), events.rend(), std::string("slot")) - 1;
    const auto end = static_cast<std::ptrdiff_t>(events.size());
    ASSERT_LT(closed("dioptre_socket"), end) << testing::PrintToString(events);
    ASSERT_LT(first_slot, end) << testing::PrintToString(events);
    // Comparing with the first slot for the dioptre socket and with the last slot for the
    // children's sockets puts the whole run of slot events between the two.
    EXPECT_LT(closed("dioptre_socket"), first_slot) << testing::PrintToString(events);
    EXPECT_LT(last_slot, closed("f_number_socket")) << testing::PrintToString(events);
    EXPECT_LT(last_slot, closed("light_measure_socket")) << testing::PrintToString(events);
    EXPECT_LT(closed("light_measure_socket"), end) << testing::PrintToString(events);
}

TEST_F(OpticsdConnectionTest, SetupDescribesTheLensInNineLines) {
    make();
    // Drops what the constructor logged, so that only the lines written by setup() are compared.
    host_.clear_logs();
    const Vistrel::BlockConfiguration facts = block_->setup();
    EXPECT_EQ(facts.keys(),
              (std::vector<std::string>{"OpticsName", "DCIris", "PIris", "CurrentIRCut", "IRCut",
                                        "LightSensor", "CalibrationDataPath", "MotorizedFocus",
                                        "MaxMagnification"}));
    EXPECT_EQ(facts.getString("OpticsName"), "SimLens");
    EXPECT_TRUE(facts.getBool("PIris"));
    EXPECT_TRUE(facts.getBool("LightSensor"));
    EXPECT_EQ(facts.getFloat("MaxMagnification"), 20.0);
    const std::vector<std::string> lines = host_.log_texts(4);
    // Nine keys and nine lines, yet not one for one: reset readiness and the lens id appear only
    // as text, the calibration path and the maximum magnification only as facts. The spacing is
    // part of the comparison.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  Lens name:    SimLens",
                         "  Iris type:  P",
                         "  DCiris:       No",
                         "  Piris:        Yes",
                         "  IR-Cut:       Yes (currently: Day)",
                         "  Light sensor: Yes (currently: 250)",
                         "  Motorized focus: Yes",
                         "  Lens reset ready: Yes",
                         "  Current lens Id: 1",
                     }));
}

TEST_F(OpticsdConnectionTest, NoDioptreHandleFailsTheConstructor) {
    // Has to come before make(), as the constructor itself asks for the handle. With a
    // controllable focus this failure is fatal, whereas a missing f-number handle merely leaves
    // its port out.
    service_.fail("com.velk.Focus1.GetDioptreHandle", "org.freedesktop.DBus.Error.Failed");
    try {
        make();
        FAIL() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get dioptre file handle");
    }
}

// The road of one focus move: request, "OK", moving frames, "COMPLETE" once settled. The
// frames come at times of the test's, half a second of lens time apart, and the move takes
// ten: however slow the machine, the lens is seen on its way.
TEST_F(OpticsdConnectionTest, AFocusMoveTravelsTheWholeRoad) {
    make();
    start();
    block_->set_input("dioptre_ctrl_in", dioptre_ctrl{1.0f, 0.1f, 5});
    block_->run();
    ASSERT_TRUE(host_.run_until([&] { return !service_.dioptre_commands().at(0).empty(); }));
    EXPECT_EQ(service_.dioptre_commands().at(0),
              (std::vector<std::string>{"SETDIOPTRESPEED 0.100000", "SETDIOPTRE 1.000000 5"}));
    // The move started before this, on the clock the lens follows.
    const sim::LensTime base = sim::lens_now();
    const auto at = [&base](int frame) {
        const std::int64_t us = base.microseconds + std::int64_t{500'000} * frame;
        return sim::LensTime{base.seconds + us / 1'000'000, us % 1'000'000};
    };

    std::vector<std::tuple<bool, bool, int, bool>> released;  // with the focus moving then
    std::uint64_t seen = block_->publications("focus_move_responses_out");
    bool was_moving = false;
    for (int i = 0; i < 40 && released.size() < 2; ++i) {
        frame([&] { return block_->publications("focus_move_responses_out") != seen; }, at(i + 1));
        const auto moving = host_.debug(kInbound, "dioptre_moving");
        was_moving = was_moving || (moving && std::get<bool>(*moving));
        if (block_->publications("focus_move_responses_out") != seen) {
            seen = block_->publications("focus_move_responses_out");
            const auto& r = block_->output<move_responses>("focus_move_responses_out");
            for (std::uint32_t k = 0; k < r.count; ++k) {
                released.emplace_back(r.elements[k].completed, r.elements[k].cancelled,
                                      r.elements[k].move_id, moving && std::get<bool>(*moving));
            }
        }
    }
    EXPECT_TRUE(was_moving);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(std::get<0>(released[0]), false);  // OK
    EXPECT_EQ(std::get<2>(released[0]), 5);
    EXPECT_EQ(std::get<0>(released[1]), true);  // COMPLETE, on a settled frame
    EXPECT_EQ(std::get<3>(released[1]), false);
    EXPECT_FLOAT_EQ(block_->output<float>("dioptre_out"), 1.0f);
}

TEST_F(OpticsdConnectionTest, FNumberRepeatsAreSuppressedOnlyAfterTheResetAndAnAnswer) {
    sim::OpticsFacts facts;
    facts.reset_status = "calibrating";
    service_.set_facts(facts);
    make();
    start();
    EXPECT_FALSE(block_->output<bool>("reset_done_out"));
    std::size_t expected = 0;
    // One request; waits until the peer has it and its answer has been read.
    auto request = [&](float v, bool sent) {
        block_->set_input("f_number_in", f_number{v});
        block_->run();
        expected += sent ? 1 : 0;
        EXPECT_TRUE(host_.run_until([&] {
            return f_number_lines().size() == expected && unread("f_number_socket") == 0;
        })) << v;
        host_.settle();
        EXPECT_EQ(f_number_lines().size(), expected) << v;
    };
    request(2.8f, true);
    request(2.8f, true);  // the reset is not done: every request goes
    service_.emit_properties_changed("com.velk.Optics2", {{"ResetStatus", std::string("ready")}});
    ASSERT_TRUE(host_.run_until([&] { return block_->output<bool>("reset_done_out"); }));
    request(2.8f, false);    // acknowledged and equal
    request(2.801f, false);  // within 0.1 %, yet the last value sent
    request(2.8f, true);     // so this one goes
    service_.with_peers([](sim::OpticsService::Peers& peers) {
        peers.f_number.back()->script({opticsd_sim::FNumberAnswer::Kind::skip});
    });
    request(4.0f, true);
    request(4.0f, true);  // skipped: not acknowledged
    service_.with_peers([](sim::OpticsService::Peers& peers) {
        peers.f_number.back()->script({opticsd_sim::FNumberAnswer::Kind::other_id});
    });
    request(5.6f, true);
    request(5.6f, true);  // an answer for another id acknowledges nothing
    request(5.6f, false);
    request(0.0f, true);   // tolerance 0, reference 5.6
    request(0.0f, false);  // tolerance 0, yet no difference from the acknowledged 0
    request(2.8f, true);
    request(2.81f, true);  // just outside 0.1 % of 2.8
    const float nan = std::numeric_limits<float>::quiet_NaN();
    request(nan, true);
    request(nan, true);  // a NaN never equals what was acknowledged
    service_.with_peers([](sim::OpticsService::Peers& peers) {
        peers.f_number.back()->script({opticsd_sim::FNumberAnswer::Kind::idle});
    });
    request(4.0f, true);
    request(4.0f, false);  // IDLE acknowledged it
    EXPECT_EQ(f_number_lines(),
              (std::vector<std::string>{"SETF 2.800000 2", "SETF 2.800000 3", "SETF 2.800000 4",
                                        "SETF 4.000000 5", "SETF 4.000000 6", "SETF 5.600000 7",
                                        "SETF 5.600000 8", "SETF 0.000000 9", "SETF 2.800000 10",
                                        "SETF 2.810000 11", "SETF nan 12", "SETF nan 13",
                                        "SETF 4.000000 14"}));
}

TEST_F(OpticsdConnectionTest, DayAndNightGoToTheServiceOnce) {
    make();
    start();
    auto set = [&](bool day) {
        block_->set_input("daynight_environment_in", day);
        block_->run();
    };
    set(true);
    ASSERT_TRUE(host_.run_until([&] { return service_.environment_states().size() == 1; }));
    for (int i = 0; i < 3; ++i) {
        set(true);
        service_round_trip();
    }
    EXPECT_EQ(service_.environment_states(), std::vector<std::string>{"day"});

    // A change while a call is pending abandons its reply: both calls are answered late
    // with an error, and only the one still pending is heard.
    service_.delay("com.velk.DayNight1.SetEnvironmentState", 200ms);
    service_.fail("com.velk.DayNight1.SetEnvironmentState", "org.freedesktop.DBus.Error.Failed",
                  "Simulated failure");
    const std::string error = "Error when calling SetEnvironmentState: Simulated failure\n";
    set(false);
    set(true);
    ASSERT_TRUE(host_.run_until([&] { return service_.environment_states().size() == 3; }));
    ASSERT_TRUE(host_.run_until([&] { return host_.count_logs(2, error) == 1; }));
    // The service answers delayed calls in the order they came, so the abandoned call's
    // answer came in before the one that was heard.
    host_.settle();
    EXPECT_EQ(host_.count_logs(2, error), 1u);
    EXPECT_EQ(service_.environment_states(), (std::vector<std::string>{"day", "night", "day"}));

    // The error makes the next run send again.
    service_.clear_faults();
    set(true);
    ASSERT_TRUE(host_.run_until([&] { return service_.environment_states().size() == 4; }));
    EXPECT_EQ(service_.environment_states().back(), "day");
    set(true);
    service_round_trip();
    EXPECT_EQ(service_.environment_states().size(), 4u);
    EXPECT_EQ(host_.count_logs(2, error), 1u);
}

TEST_F(OpticsdConnectionTest, AForgedSignalChangesNothing) {
    make();
    start();
    EXPECT_TRUE(block_->output<bool>("ir_cut_state_out"));
    const std::uint64_t before = block_->publications("ir_cut_state_out");
    Vistrel::BusPtr forger = sim::connect_bus(bus_.address());
    ASSERT_GE(sd_bus_emit_signal(forger.get(), sim::kOpticsPath, "com.velk.DayNight1",
                                 "DayNightChanged", "ssd", "night", "auto", 0.0),
              0);
    ASSERT_GE(sd_bus_flush(forger.get()), 0);
    ASSERT_TRUE(host_.round_trip(forger.get()));
    EXPECT_EQ(block_->publications("ir_cut_state_out"), before);

    service_.emit_day_night_changed("night");
    ASSERT_TRUE(host_.run_until([&] { return !block_->output<bool>("ir_cut_state_out"); }));
}

TEST_F(OpticsdConnectionTest, ADeadOpticsdIsLoggedOnceAndDoesNotSpin) {
    make();
    start();
    host_.clear_logs();
    service_.with_peers([](sim::OpticsService::Peers& peers) {
        peers.dioptre.back()->close();
        peers.light_measure.back()->close();
        peers.f_number.back()->close();
    });
    const std::string dioptre = "fd port 'dioptre_socket' hung up; it is no longer watched";
    const std::string light = "fd port 'light_measure_socket' hung up; it is no longer watched";
    const std::string iris = "fd port 'f_number_socket' hung up; it is no longer watched";
    ASSERT_TRUE(host_.run_until([&] {
        return host_.count_logs(2, dioptre) == 1 && host_.count_logs(2, light) == 1 &&
               host_.count_logs(2, iris) == 1;
    }));
    host_.settle();
    std::size_t entries = 0;
    for (const auto& e : host_.logs()) {
        entries += e.level <= 2 ? 1 : 0;
        if (e.text == dioptre) {
            EXPECT_EQ(e.block, kInbound);
        }
    }
    // The three hang-ups and the empty light measure, once each.
    EXPECT_EQ(entries, 4u);
    EXPECT_EQ(
        host_.count_logs(1, "Failed to read light measure from opticsd socket (response = \"\")"),
        1u);
    // Frames still run; a focus request now fails on the closed socket.
    frame();
    block_->set_input("dioptre_ctrl_in", dioptre_ctrl{1.0f, 1.0f, 9});
    EXPECT_THROW(block_->run(), std::system_error);
}

TEST_F(OpticsdConnectionTest, AnUnknownFocusOrNoIrisDescriptorLeavesThoseRequestsUnsent) {
    service_.fail("com.velk.Focus1.ControllableFocus", "org.freedesktop.DBus.Error.Failed");
    service_.fail("com.velk.Iris1.GetFNumberHandle", "org.freedesktop.DBus.Error.Failed");
    make();
    std::vector<std::string> fdports;
    for (const auto& p : block_->block().get_fdports_info()) {
        fdports.push_back(p.name);
    }
    EXPECT_EQ(fdports, std::vector<std::string>{"light_measure_socket"});
    start();
    block_->set_input("dioptre_ctrl_in", dioptre_ctrl{1.0f, 1.0f, 3});
    block_->set_input("f_number_in", f_number{2.8f});
    block_->run();
    service_round_trip();
    EXPECT_TRUE(service_.dioptre_commands().empty());
    EXPECT_TRUE(service_.f_number_commands().empty());
    EXPECT_EQ(service_.calls("com.velk.Focus1.GetDioptreHandle"), 0u);
}

// The facts go through the base constructor because the service is built there, before a derived
// body could change them.
class WithoutMotorizedFocus : public OpticsdConnectionTest {
  protected:
    // Static, since it is evaluated for the base's argument while no part of the object exists
    // yet.
    static sim::OpticsFacts facts() {
        sim::OpticsFacts f;
        f.controllable_focus = false;
        return f;
    }
    WithoutMotorizedFocus() : OpticsdConnectionTest(facts()) {}
};

TEST_F(WithoutMotorizedFocus, NoDioptreSocketAndFocusRequestsAreIgnored) {
    make();
    for (const auto& p : block_->block().get_fdports_info()) {
        EXPECT_NE(p.name, "dioptre_socket");
    }
    start();
    block_->set_input("dioptre_ctrl_in", dioptre_ctrl{1.0f, 1.0f, 3});
    block_->run();
    service_round_trip();
    EXPECT_TRUE(service_.dioptre_commands().empty());
    EXPECT_EQ(service_.calls("com.velk.Focus1.GetDioptreHandle"), 0u);
}

// Listening fails (the daemon allows the connection two match rules: the sender check's and
// one more), so start fails before anything is published.
TEST(OpticsdConnectionListening, AFailedStartPublishesNothing) {
    standin::reset();
    // The text closes the policy element it is inserted into, adds the limit and opens a new
    // policy, so that the surrounding configuration stays well formed.
    sim::PrivateBus bus(sim::PrivateBus::WithPolicy{
        "  </policy>\n  <limit name=\"max_match_rules_per_connection\">2</limit>\n"
        "  <policy context=\"default\">\n"});
    sim::OpticsService service(bus.address(), lens_options());
    Host host;
    host.connect_bus(bus.address());
    Vistrel::BlockConfiguration c;
    c.set("dbus_service", sim::kOpticsService);
    c.set("dbus_object", sim::kOpticsPath);
    // Construction must still succeed under the limit; only start() needs the further match rules.
    auto block = host.make("OpticsdConnection", "optics", c);
    EXPECT_THROW(block->start(), std::runtime_error);
    for (const auto& name : block->block().get_outport_names()) {
        EXPECT_EQ(block->publications(name), 0u) << name;
    }
    // Same order as in the fixture's destructor: the block goes before the caches are reset.
    block.reset();
    standin::reset();
}

}  // namespace
