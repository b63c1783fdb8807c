// The demo pipeline: every registered block type takes part and publishes, the sections
// read back what the writers stored, and the run ends cleanly.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "run_process.h"

namespace {

// What a user's earlier run left in the store; the demo starts from its defaults regardless.
constexpr const char* kSavedBefore =
    "ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 0.25\nend\n";

// What the README says to look for, from one run with a store of its own.
class DemoRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        store_ = new vistrel_test::TempDir("vistrel-demo-test");
        std::ofstream(*store_ / "scene-intelligence-api") << kSavedBefore;
        result_ = new vistrel_test::ProcessResult(vistrel_test::run_process(
            {"/usr/bin/env", "VISTREL_PSTORE_DIR=" + store_->path().string(), VISTREL_RUN,
             VISTREL_SOURCE_DIR "/examples/demo.json"}));
        lines_ = new std::vector<nlohmann::json>(vistrel_test::json_lines(result_->out));
    }
    static void TearDownTestSuite() {
        delete lines_;
        delete result_;
        delete store_;
    }

    // Frame and value of every record published on block.port, in order.
    static std::vector<std::pair<int, nlohmann::json>> published(const std::string& block,
                                                                 const std::string& port) {
        std::vector<std::pair<int, nlohmann::json>> out;
        for (const auto& line : *lines_) {
            if (line.value("block", "") == block && line.value("port", "") == port) {
                out.emplace_back(line.at("frame").get<int>(), line.at("value"));
            }
        }
        return out;
    }
    static nlohmann::json section(const std::string& name) {
        for (const auto& line : *lines_) {
            if (line.value("section", "") == name) {
                return line;
            }
        }
        return nullptr;
    }
    static nlohmann::json client_answer(const std::string& key, const std::string& target) {
        for (const auto& line : *lines_) {
            if (line.value("section", "") == "api_client" && line.value(key, "") == target) {
                return line;
            }
        }
        return nullptr;
    }

    static vistrel_test::TempDir* store_;
    static vistrel_test::ProcessResult* result_;
    static std::vector<nlohmann::json>* lines_;
};
vistrel_test::TempDir* DemoRun::store_ = nullptr;
vistrel_test::ProcessResult* DemoRun::result_ = nullptr;
std::vector<nlohmann::json>* DemoRun::lines_ = nullptr;

TEST_F(DemoRun, EveryBlockTypeTakesPartAndPublishes) {
    const auto& r = *result_;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    std::map<std::string, std::string> type_of;
    const auto pipeline =
        nlohmann::json::parse(std::ifstream(VISTREL_SOURCE_DIR "/examples/demo.json"));
    for (const auto& block : pipeline.at("blocks")) {
        type_of[block.at("name")] = block.at("type");
    }
    std::set<std::string> publishing_types;
    std::set<std::string> sections;
    for (const auto& line : vistrel_test::json_lines(r.out)) {
        if (line.contains("port")) {
            publishing_types.insert(type_of.at(line.at("block")));
        } else if (line.contains("section")) {
            sections.insert(
                line.at("section").get<std::string>() +
                (line.contains("cache") ? "." + line.at("cache").get<std::string>() : ""));
        }
    }
    // The writers publish nothing, what they stored comes back through the section; the
    // exposure API only answers calls.
    for (const std::string& type : vistrel_test::Host().type_names()) {
        if (type == "ExposureWriter" || type == "MAEWriter" || type == "ExposureAPI") {
            continue;
        }
        EXPECT_TRUE(publishing_types.count(type)) << type << " published nothing\n" << r.out;
    }
    EXPECT_EQ(sections, (std::set<std::string>{"datacache.sensor_data", "datacache.mae_data",
                                               "positioning", "optics", "api_client"}))
        << r.out;
}

// Request, the two commands on the dioptre socket, OK, the focus moving frame by frame, and
// COMPLETE only once the focus has settled.
TEST_F(DemoRun, FocusMoveTravelsTheWholeRoad) {
    ASSERT_EQ(result_->status, 0) << result_->err;
    const auto optics = section("optics");
    ASSERT_TRUE(optics.is_object()) << result_->out;
    EXPECT_EQ(optics.at("dioptre_commands"),
              nlohmann::json::parse(R"([["SETDIOPTRESPEED 4.000000", "SETDIOPTRE 1.000000 1"]])"));

    const auto answers = published("optics", "focus_move_responses_out");
    ASSERT_EQ(answers.size(), 2u) << result_->out;
    EXPECT_EQ(answers[0].second, nlohmann::json::parse("[[false, false, 1]]"));  // OK
    EXPECT_EQ(answers[1].second, nlohmann::json::parse("[[true, false, 1]]"));   // COMPLETE
    const int ok_frame = answers[0].first;
    const int complete_frame = answers[1].first;
    EXPECT_GT(ok_frame, 1);  // asked at frame 1, answered after it

    const auto dioptre = published("optics", "dioptre_out");
    double last = 0.5;
    int moving = 0;
    int settled_frame = -1;
    for (const auto& [frame, value] : dioptre) {
        const double d = value.get<double>();
        EXPECT_GE(d, last) << "frame " << frame;
        if (d > last && d < 1.0) {
            ++moving;
        }
        if (d == 1.0 && settled_frame < 0) {
            settled_frame = frame;
        }
        last = d;
    }
    EXPECT_GE(moving, 2) << "the focus moved in steps";
    ASSERT_GE(settled_frame, 0);
    EXPECT_GT(complete_frame, ok_frame);
    EXPECT_GE(complete_frame, settled_frame);
}

// Five f-number requests; once the lens reset is done, a repeat of the last value is not sent.
TEST_F(DemoRun, RepeatedFNumberIsSuppressedAfterTheReset) {
    const auto optics = section("optics");
    ASSERT_TRUE(optics.is_object()) << result_->out;
    const auto& commands = optics.at("f_number_commands").at(0);
    std::vector<std::string> values;
    for (const auto& c : commands) {
        values.push_back(c.get<std::string>().substr(0, std::string("SETF 2.800000").size()));
    }
    EXPECT_EQ(values, (std::vector<std::string>{"SETF 2.800000", "SETF 2.800000", "SETF 4.000000"}))
        << commands;
    const auto reset = published("optics", "reset_done_out");
    ASSERT_FALSE(reset.empty());
    EXPECT_EQ(reset.back().second, true);
    EXPECT_EQ(optics.at("environment_states"), nlohmann::json::parse(R"(["day", "night"])"));
    EXPECT_FALSE(published("optics", "light_measure_out").empty());
    const auto lens = published("optics", "lens_changed_out");
    ASSERT_FALSE(lens.empty());
    EXPECT_EQ(lens.back().second, true);
}

// The client's answers; the write is published at the next frame and saved in the store.
TEST_F(DemoRun, ClientAnswersAndTheSavedSceneIntelligenceValue) {
    EXPECT_EQ(client_answer("call", "com.velk.ExposureInfo.GetGain").value("answer", -1.0), 0.5)
        << result_->out;
    EXPECT_FLOAT_EQ(
        client_answer("call", "com.velk.ExposureInfo.GetExposureTime").value("answer", -1.0f),
        0.02f);
    const auto set = client_answer("set", "com.velk.BackgroundAppearance.InvertMask");
    ASSERT_TRUE(set.is_object()) << result_->out;
    EXPECT_FALSE(set.contains("error")) << set;
    const auto all = client_answer("get_all", "com.velk.BackgroundAppearance");
    ASSERT_TRUE(all.is_object());
    EXPECT_EQ(all.at("answer").at("InvertMask"), false);
    EXPECT_EQ(all.at("answer").at("MaskImpact"), 0.5);

    // [saturation_reduction, sharpness_reduction, mask_impact, invert_mask, enabled]
    const auto settings = published("scene", "background_appearance_settings_out");
    ASSERT_EQ(settings.size(), 2u) << result_->out;
    EXPECT_EQ(settings[0].second.at(3), true);
    EXPECT_EQ(settings[1].second.at(3), false);
    EXPECT_GT(settings[1].first, 5);

    // Saved during the run (as read back at its end), and the entry found before the run is
    // back once it is over.
    const auto read_back = client_answer("store", "scene-intelligence-api");
    ASSERT_TRUE(read_back.is_object()) << result_->out;
    const std::string text = read_back.value("text", "");
    EXPECT_NE(text.find("com.velk.BackgroundAppearance InvertMask b false"), std::string::npos)
        << text;
    std::ifstream saved(*store_ / "scene-intelligence-api");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), kSavedBefore);
    EXPECT_EQ(section("api_client").is_object(), true);
}

// Auto rotation follows the service and not the forged change; every exposure is stored.
TEST_F(DemoRun, RotationAndStoredExposures) {
    std::vector<int> rotation;
    for (const auto& [frame, value] : published("rotation", "auto_rotation_out")) {
        rotation.push_back(value.get<int>());
    }
    EXPECT_EQ(rotation, (std::vector<int>{0, 90, 180}));
    for (const auto& line : *lines_) {
        if (line.value("cache", "") == "sensor_data") {
            EXPECT_EQ(line.at("records").size(), 14u) << line;
        }
    }
}

// A scratch store folder for runs that do not look at it.
class ScratchStore {
  public:
    std::string env() const { return "VISTREL_PSTORE_DIR=" + dir_.path().string(); }

  private:
    const vistrel_test::TempDir dir_{"vistrel-demo-store"};
};

// UBSan's vptr check reads the object and its type through a pipe; when no descriptor is
// left for it, it cannot, and reports a sound object as "invalid vptr", or, when only the
// walk of its bases failed, as "object is of type" a class it does not take for derived.
// Those reports of the vptr check (the "runtime error" line, its note and what follows it
// indented: the bytes or "<memory cannot be printed>", the stack), and only those, are
// taken out.
std::string without_vptr_probe_failures(const std::string& err) {
    std::istringstream in(err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string kept;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const bool vptr_check =
            lines[k].find(" runtime error: ") != std::string::npos &&
            lines[k].find(" which does not point to an object of type ") != std::string::npos;
        if (vptr_check && k + 1 < lines.size() &&
            (lines[k + 1].find(": note: object has invalid vptr") != std::string::npos ||
             lines[k + 1].find(": note: object is of type ") != std::string::npos)) {
            ++k;
            while (k + 1 < lines.size() &&
                   (lines[k + 1].empty() || lines[k + 1][0] == ' ' || lines[k + 1][0] == '<')) {
                ++k;
            }
            continue;
        }
        kept += lines[k] + "\n";
    }
    return kept;
}

// Short of descriptors, wherever they run out (the bus daemon's pipe, a simulator's peer
// socket pair, a block's eventfd), the demo is refused with one line or runs; it never ends
// on a signal (an exception through a C callback aborts).
TEST(DemoLimits, EveryDescriptorLimitEndsWithAStatusAndOneLine) {
    const ScratchStore store;
    // With no descriptor left, UBSan's vptr check reports sound objects: those reports go
    // on (and are passed over below), every other one still ends the run.
    const char* options = std::getenv("UBSAN_OPTIONS");
    const std::string ubsan_options = std::string("UBSAN_OPTIONS=") +
                                      (options != nullptr ? std::string(options) + ":" : "") +
                                      "halt_on_error=0";
    // Printing such a report names the class through libstdc++'s demangler, whose buffer the
    // sanitizer never frees, so LeakSanitizer would end the run on its own report's leak.
    // Leaks stay checked by every other test.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string("ASAN_OPTIONS=") +
                                     (asan != nullptr ? std::string(asan) + ":" : "") +
                                     "detect_leaks=0";
    std::map<int, int> statuses;
    int lowest = 8;
#ifdef VISTREL_TEST_EMULATED
    // The emulator is started by a shell script, which needs descriptors of its own above 10:
    // the sweep begins where the script can start the runner at all.
    while (lowest < 64 &&
           vistrel_test::run_process({"/bin/sh", "-c", "ulimit -n \"$0\" && exec \"$@\"",
                                      std::to_string(lowest), VISTREL_RUN, "--version"})
                   .status != 0) {
        ++lowest;
    }
#endif
    for (int limit = lowest; limit <= 64; ++limit) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        const auto began = std::chrono::steady_clock::now();
        vistrel_test::ProcessResult result = vistrel_test::run_process(
            {"/usr/bin/env", store.env(), ubsan_options, asan_options, "/bin/sh", "-c",
             "ulimit -n \"$0\" && exec \"$@\"", std::to_string(limit), VISTREL_RUN,
             VISTREL_SOURCE_DIR "/examples/demo.json"},
            nullptr, std::chrono::seconds(120));
        ASSERT_FALSE(result.timed_out);
        result.err = without_vptr_probe_failures(result.err);
        // A shortage ends the run at once: nothing waits for a descriptor that never comes
        // (a bus daemon that cannot accept a connection held a run 30 s).
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
        EXPECT_TRUE(result.status == 0 || result.status == 1 || result.status == 2)
            << result.status << ": " << result.err;
        if (result.status == 2) {
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_TRUE(result.err.starts_with("vistrel-run: ")) << result.err;
        }
        for (const char* crash : {"terminate called", "runtime error", "Sanitizer"}) {
            EXPECT_EQ(result.err.find(crash), std::string::npos) << result.err;
        }
        ++statuses[result.status];
    }
    // Both ends of the sweep are reached: too few descriptors to start, and enough to run.
    EXPECT_GT(statuses[2], 0);
    EXPECT_GT(statuses[0], 0);
}

// A bus daemon that stops answering holds the run no longer than the bus time-out: every
// call and every close on the run's connections gives up then.
TEST(DemoLimits, AStoppedBusDaemonEndsTheRunWithinTheBusTimeOut) {
    const ScratchStore store;
    nlohmann::json demo;
    std::ifstream(VISTREL_SOURCE_DIR "/examples/demo.json") >> demo;
    constexpr int kTimeoutMs = 2000;
    // Far above the configured time-out, well below the 25 s sd-bus waits without one.
    constexpr std::chrono::seconds kNoConfiguredTimeOut(15);
    demo["bus_timeout_ms"] = kTimeoutMs;
    for (auto& block : demo["blocks"]) {
        if (block["type"] == "FrameSource") {
            // Long enough that the run is under way when the daemon stops.
            block["config"]["frames"] = 3000;
        }
    }
    const vistrel_test::TempDir dir("vistrel-demo-stopped");
    std::ofstream(dir / "demo.json") << demo.dump();

    pid_t daemon = -1;
    std::chrono::steady_clock::time_point stopped;
    const vistrel_test::ProcessResult result = vistrel_test::run_process(
        {"/usr/bin/env", store.env(), VISTREL_RUN, (dir / "demo.json").string()},
        [&](pid_t pid, const std::string&) {
            std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                   "/children");
            children >> daemon;
            if (daemon > 0) {
                kill(daemon, SIGSTOP);
            }
            stopped = std::chrono::steady_clock::now();
        },
        kNoConfiguredTimeOut);
    const auto held = std::chrono::steady_clock::now() - stopped;
    ASSERT_GT(daemon, 0);
    // It ends by itself, with the time-out's error: long before sd-bus's own 25 s would.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("timed out"), std::string::npos) << result.err;
    EXPECT_LT(held, kNoConfiguredTimeOut)
        << std::chrono::duration_cast<std::chrono::milliseconds>(held).count() << " ms";
}

}  // namespace
