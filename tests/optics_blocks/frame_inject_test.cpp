// "OpticsConnectionFrameInject" built from the plug-in's registry: its ports, the optics
// values taken from frame metadata, its facts and the correction-data folder served by the
// firmware stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "firmware_standin/control.h"
#include "harness.h"
#include "optics_inbound.h"
#include "port_types.h"
#include "vistrel/records.h"

namespace {

namespace fs = std::filesystem;
using vistrel_test::Host;
using vistrel_test::TestBlock;

// Compared with get_outport_names() as a whole, so order counts as well as content. written() also
// walks this list: a port left out here would publish unnoticed by the tests.
const std::vector<std::string> kOutputs = {
    "dioptre_out",
    "dioptre_ts_out",
    "dioptre_extended_limits_out",
    "focus_move_responses_out",
    "magnification_out",
    "magnification_datacache_out",
    "magnification_moving_out",
    "magnification_target_out",
    "efl_out",
    "f_number_out",
    "f_number_range_out",
    "ir_cut_state_out",
    "IrCutFilter",
    "light_measure_out",
    "reset_done_out",
    "focus_reset_done_out",
    "lens_changed_out",
};

// The value types matter as much as the keys: four floats, and an int32 for ir_cut. The block
// passes over a value of another kind, so changing a type here would keep its outputs quiet.
frame_metadata frame(float dioptre, float magnification, float efl, float f_number,
                     std::int32_t ir_cut) {
    return {{"dioptre", dioptre},
            {"magnification", magnification},
            {"efl", efl},
            {"f_number", f_number},
            {"ir_cut", ir_cut}};
}

class FrameInjectTest : public ::testing::Test {
  protected:
    FrameInjectTest() {
        // Reset comes before make because a block given an optics name looks up its file while
        // being constructed, where a failure left by an earlier test would throw.
        firmware_standin::reset();
        block_ = host_.make("OpticsConnectionFrameInject", "inject");
    }
    ~FrameInjectTest() override { firmware_standin::reset(); }

    // Publications of every output since the last call.
    std::map<std::string, std::uint64_t> written() {
        // Holds the ports that published and leaves out the silent ones, so comparing the map with
        // the expected one also proves that no other listed port wrote. A port seen at 3 and now
        // at 5 gives 2; the first call counts from construction, as a new seen_ entry is 0.
        std::map<std::string, std::uint64_t> out;
        for (const auto& name : kOutputs) {
            const std::uint64_t now = block_->publications(name);
            if (now != seen_[name]) {
                out[name] = now - seen_[name];
            }
            seen_[name] = now;
        }
        return out;
    }
    void run_frame(const frame_metadata& metadata) {
        block_->set_input("meta_data_in", metadata);
        block_->run();
    }
    template <class T>
    const T& output(const char* port) {
        return block_->output<T>(port);
    }

    Host host_;
    std::unique_ptr<TestBlock> block_;
    std::map<std::string, std::uint64_t> seen_;
};

TEST_F(FrameInjectTest, ExportsTheInboundPortsAndNoOutboundOnes) {
    Vistrel::Block& b = block_->block();
    EXPECT_EQ(b.get_inport_names(), (std::vector<std::string>{"meta_data_in", "timestamp_in"}));
    EXPECT_EQ(b.get_outport_names(), kOutputs);
    for (const char* name : {"dioptre_ctrl_in", "f_number_in", "daynight_environment_in"}) {
        EXPECT_EQ(b.get_inport(name), nullptr) << name;
    }
    ASSERT_EQ(b.children().size(), 1u);
    EXPECT_EQ(b.children()[0]->get_name(), "opticsd_inbound");
    EXPECT_EQ(b.get_inport("meta_data_in")->get_datatype().id(), "frame-metadata");
    // The file source has no light sensor and no dioptre descriptor: no fd ports at all.
    EXPECT_TRUE(b.get_fdports_info().empty());
    // The child logs under its path from its construction on; its name stays its own.
    bool logged = false;
    // The flag is needed because the path check runs just for a matching message; without it, a
    // message that did not come would pass.
    for (const auto& e : host_.logs()) {
        if (e.text == "Did not create reader for focus position for channel 0") {
            logged = true;
            EXPECT_EQ(e.block, "inject/opticsd_inbound");
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(FrameInjectTest, StartReportsTheResetDone) {
    block_->start();
    EXPECT_EQ(written(), (std::map<std::string, std::uint64_t>{{"reset_done_out", 1}}));
    EXPECT_TRUE(output<bool>("reset_done_out"));
}

TEST_F(FrameInjectTest, PublishesEachValueOnlyWhenItChanged) {
    using W = std::map<std::string, std::uint64_t>;
    // The first frame has no kept values to match, so its five keys all publish. They give six
    // outputs because f_number feeds both f_number_out and f_number_range_out.
    run_frame(frame(1.5f, 2.0f, 6.0f, 2.8f, 1));
    EXPECT_EQ(written(), (W{{"dioptre_out", 1},
                            {"magnification_out", 1},
                            {"efl_out", 1},
                            {"f_number_out", 1},
                            {"f_number_range_out", 1},
                            {"ir_cut_state_out", 1}}));
    EXPECT_EQ(output<float>("dioptre_out"), 1.5f);
    EXPECT_EQ(output<float>("magnification_out"), 2.0f);
    EXPECT_EQ(output<float>("efl_out"), 6.0f);
    EXPECT_EQ(output<float>("f_number_out"), 2.8f);
    const auto& range = output<f_number_range>("f_number_range_out");
    EXPECT_EQ(range.f_min, 2.8f);
    EXPECT_EQ(range.f_max, 2.8f);
    EXPECT_EQ(range.f_best, 2.8f);
    EXPECT_EQ(range.f_diffraction, 0.0f);
    EXPECT_TRUE(output<bool>("ir_cut_state_out"));

    run_frame(frame(1.5f, 2.0f, 6.0f, 2.8f, 1));
    EXPECT_EQ(written(), W{});

    run_frame(frame(1.5f, 2.0f, 6.0f, 2.8f, 0));
    EXPECT_EQ(written(), (W{{"ir_cut_state_out", 1}}));
    EXPECT_FALSE(output<bool>("ir_cut_state_out"));

    // A key of another kind is passed over; the others are still handled.
    frame_metadata wrong_kind = frame(0, 3.0f, 6.0f, 2.8f, 0);
    // Against the kept values, the magnification going from 2.0 to 3.0 is the one change that
    // counts. The int32 2 differs from the kept 1.5 but is of the wrong kind, so the output stays
    // at 1.5.
    wrong_kind["dioptre"] = std::int32_t{2};
    run_frame(wrong_kind);
    EXPECT_EQ(written(), (W{{"magnification_out", 1}}));
    EXPECT_EQ(output<float>("dioptre_out"), 1.5f);

    frame_metadata float_ir_cut = frame(1.75f, 3.0f, 6.0f, 2.8f, 0);
    // The kept ir_cut is 0, and this 1.0 would count as a change if it were converted; being a
    // float it is skipped, and the new dioptre 1.75 is all that publishes.
    float_ir_cut["ir_cut"] = 1.0f;
    run_frame(float_ir_cut);
    EXPECT_EQ(written(), (W{{"dioptre_out", 1}}));

    // A NaN never equals what is kept.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The second round is the telling one. Going from 6.0 to NaN is a change in any case, but NaN
    // after NaN publishes again too.
    for (int i = 0; i < 2; ++i) {
        run_frame(frame(1.75f, 3.0f, nan, 2.8f, 0));
        EXPECT_EQ(written(), (W{{"efl_out", 1}}));
    }

    // A frame time alone changes nothing.
    block_->set_input("timestamp_in", frame_timestamp{5, 0});
    block_->run();
    EXPECT_EQ(written(), W{});
}

// Values are handled in the order dioptre, magnification, efl and then the rest, each published
// before the next key is looked up. A frame cut short thus leaves its first part in effect and is
// not rolled back.
TEST_F(FrameInjectTest, AMissingKeyEndsTheFrameWithTheMapsError) {
    run_frame(frame(1.5f, 2.0f, 6.0f, 2.8f, 1));
    written();
    frame_metadata without_efl = frame(1.0f, 4.0f, 0, 5.6f, 0);
    without_efl.erase("efl");
    block_->set_input("meta_data_in", without_efl);
    try {
        block_->run();
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        // This is the wording of libstdc++; another standard library may use other text.
        EXPECT_STREQ(e.what(), "unordered_map::at");
    }
    // What came before the missing key is written, what comes after is not looked at.
    EXPECT_EQ(written(),
              (std::map<std::string, std::uint64_t>{{"dioptre_out", 1}, {"magnification_out", 1}}));
    EXPECT_TRUE(output<bool>("ir_cut_state_out"));

    frame_metadata without_ir_cut = frame(1.0f, 4.0f, 6.0f, 2.8f, 0);
    // A missing key throws, whereas a key of the wrong kind is skipped. The block also still takes
    // frames after the earlier exception.
    without_ir_cut.erase("ir_cut");
    block_->set_input("meta_data_in", without_ir_cut);
    EXPECT_THROW(block_->run(), std::out_of_range);
}

TEST_F(FrameInjectTest, KeptValuesSurviveARestart) {
    block_->start();
    run_frame(frame(1.5f, 2.0f, 6.0f, 2.8f, 1));
    block_->stop();
    block_->start();
    // Clears what the starts and the first frame published. The same frame then publishes nothing,
    // which shows that stop and start do not forget the kept values.
    written();
    run_frame(frame(1.5f, 2.0f, 6.0f, 2.8f, 1));
    EXPECT_EQ(written(), (std::map<std::string, std::uint64_t>{}));
}

TEST_F(FrameInjectTest, SetupDescribesTheFileOpticsInEightLines) {
    // Construction logs too, and the lines are compared as a whole further down, so earlier
    // messages have to go first.
    host_.clear_logs();
    const Vistrel::BlockConfiguration facts = block_->setup();
    // Nine facts stand against eight log lines: the path and MaxMagnification appear just as
    // facts, reset readiness and the lens id just as lines.
    EXPECT_EQ(facts.keys(),
              (std::vector<std::string>{"OpticsName", "DCIris", "PIris", "CurrentIRCut", "IRCut",
                                        "LightSensor", "CalibrationDataPath", "MotorizedFocus",
                                        "MaxMagnification"}));
    EXPECT_EQ(facts.getString("OpticsName"), "");
    EXPECT_FALSE(facts.getBool("DCIris"));
    EXPECT_TRUE(facts.getBool("PIris"));
    EXPECT_TRUE(facts.getBool("CurrentIRCut"));
    EXPECT_TRUE(facts.getBool("IRCut"));
    EXPECT_FALSE(facts.getBool("LightSensor"));
    EXPECT_EQ(facts.getString("CalibrationDataPath"), "");
    EXPECT_TRUE(facts.getBool("MotorizedFocus"));
    EXPECT_EQ(facts.getFloat("MaxMagnification"), 80.0);

    const std::vector<std::string> lines = host_.log_texts(4);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  Lens name:    ",
                         "  DCiris:       No",
                         "  Piris:        Yes",
                         "  IR-Cut:       Yes (currently: Day)",
                         "  Light sensor: No",
                         "  Motorized focus: Yes",
                         "  Lens reset ready: Yes",
                         "  Current lens Id: 0",
                     }));
}

TEST_F(FrameInjectTest, OpticsNameGivesTheNameAndAPathInsideTheFolderOnly) {
    const fs::path root =
        fs::temp_directory_path() / ("inject_firmware_" + std::to_string(getpid()));
    fs::create_directories(root);
    std::ofstream(root / "correction_data_lens1.json") << "{}";
    std::ofstream(root / "correction_data_..json") << "{}";
    firmware_standin::set_root(root.string());
    // An empty path means none is expected. lens2 is a valid name without a file, so it keeps its
    // name; names that are empty or hold a space or a slash lose both.
    const struct {
        const char* name;
        const char* optics_name;
        const char* path;
    } cases[] = {
        {"lens1", "lens1", "/usr/lib/firmware/extra_optics_data/correction_data_lens1.json"},
        {"lens2", "lens2", ""},
        {"", "", ""},
        {"My Lens", "", ""},
        {"../lens1", "", ""},
        {"a/b", "", ""},
        {".", ".", "/usr/lib/firmware/extra_optics_data/correction_data_..json"},
        {"..", "..", ""},
    };
    for (const auto& c : cases) {
        Vistrel::BlockConfiguration config;
        config.set("optics_name", c.name);
        auto block = host_.make("OpticsConnectionFrameInject", "named", config);
        const Vistrel::BlockConfiguration facts = block->setup();
        EXPECT_EQ(facts.getString("OpticsName"), c.optics_name) << '"' << c.name << '"';
        EXPECT_EQ(facts.getString("CalibrationDataPath"), c.path) << '"' << c.name << '"';
    }
    // A failing status call leaves the constructor.
    firmware_standin::fail_with(EACCES);
    // lens1 still has its file and gave a path above, so the exception comes from the injected
    // EACCES. It passes through make, and no block results.
    Vistrel::BlockConfiguration config;
    config.set("optics_name", "lens1");
    EXPECT_THROW(host_.make("OpticsConnectionFrameInject", "denied", config),
                 std::filesystem::filesystem_error);
    fs::remove_all(root);
}

}  // namespace
