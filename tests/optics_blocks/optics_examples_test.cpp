// The runner on examples/optics.json (OpticsdConnection against the optics simulator) and
// examples/frame_inject.json (OpticsConnectionFrameInject from frame metadata).

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "run_process.h"

namespace {

using nlohmann::json;

struct Published {
    int frame;
    std::string port;
    json value;
};

std::vector<Published> published(const std::vector<json>& lines, const std::string& block) {
    std::vector<Published> out;
    for (const auto& line : lines) {
        if (line.contains("port") && line.at("block") == block) {
            out.push_back({line.at("frame").get<int>(), line.at("port"), line.at("value")});
        }
    }
    return out;
}

std::vector<std::pair<int, json>> on(const std::vector<Published>& all, const std::string& port) {
    std::vector<std::pair<int, json>> out;
    for (const auto& p : all) {
        if (p.port == port) {
            out.emplace_back(p.frame, p.value);
        }
    }
    return out;
}

TEST(OpticsExamples, AFocusMoveTravelsTheRoadAndRequestsReachTheService) {
    const auto r =
        vistrel_test::run_process({VISTREL_RUN, VISTREL_SOURCE_DIR "/examples/optics.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = vistrel_test::json_lines(r.out);
    const auto optics = published(lines, "optics");

    // OK first, then COMPLETE at a frame whose focus no longer moved.
    const auto responses = on(optics, "focus_move_responses_out");
    ASSERT_EQ(responses.size(), 2u) << r.out;
    EXPECT_EQ(responses[0].second, json::parse("[[false,false,1]]"));
    EXPECT_EQ(responses[1].second, json::parse("[[true,false,1]]"));
    const auto dioptre = on(optics, "dioptre_out");
    int moving_frames = 0;
    json settled_at_release;
    for (std::size_t i = 1; i < dioptre.size(); ++i) {
        moving_frames += dioptre[i].second != dioptre[i - 1].second ? 1 : 0;
        if (dioptre[i].first == responses[1].first) {
            settled_at_release = dioptre[i].second;
            EXPECT_EQ(dioptre[i].second, dioptre[i - 1].second);
        }
    }
    EXPECT_GE(moving_frames, 5);
    EXPECT_EQ(settled_at_release, json(1.5));
    // Signals and measures sent before frame N are taken while frame N stands (or, on a
    // loaded machine, the next).
    auto near = [](const std::pair<int, json>& got, int frame, const json& value) {
        EXPECT_GE(got.first, frame);
        EXPECT_LE(got.first, frame + 1);
        EXPECT_EQ(got.second, value);
    };
    near(on(optics, "lens_changed_out").back(), 24, true);
    near(on(optics, "light_measure_out").front(), 12, 12.5);
    near(on(optics, "ir_cut_state_out").back(), 16, false);

    const json* section = nullptr;
    for (const auto& line : lines) {
        if (line.value("section", "") == "optics") {
            section = &line;
        }
    }
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->at("environment_states"), json::parse(R"(["day", "night"])"));
    EXPECT_EQ(section->at("f_number_commands"),
              json::parse(R"([["SETF 2.800000 2", "SETF 2.800000 3", "SETF 4.000000 4"]])"));
    EXPECT_EQ(section->at("dioptre_commands"),
              json::parse(R"([["SETDIOPTRESPEED 2.000000", "SETDIOPTRE 1.500000 1"]])"));
}

// The blocks run in an order of their connections, so listing the frame source last and
// the request sources first changes nothing: the answer read between frames 1 and 2 goes
// out at frame 2 (not in the frame that made it), COMPLETE at a frame whose focus has
// settled.
TEST(OpticsExamples, TheOrderInTheFileDoesNotMoveTheRelease) {
    for (const bool reversed : {false, true}) {
        json pipeline = json::parse(std::ifstream(VISTREL_SOURCE_DIR "/examples/optics.json"));
        if (reversed) {
            json& blocks = pipeline.at("blocks");
            std::reverse(blocks.begin(), blocks.end());
        }
        // Of this process alone: other clones may run the same test at the same time.
        const std::string path =
            ::testing::TempDir() + "optics_order_" + std::to_string(::getpid()) + ".json";
        std::ofstream(path) << pipeline.dump();
        const auto r = vistrel_test::run_process({VISTREL_RUN, path});
        std::remove(path.c_str());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto optics = published(vistrel_test::json_lines(r.out), "optics");
        const auto responses = on(optics, "focus_move_responses_out");
        ASSERT_EQ(responses.size(), 2u) << "reversed " << reversed;
        // Frame 3 only where the machine is so loaded that opticsd's answer took a frame.
        EXPECT_GE(responses[0].first, 2) << "reversed " << reversed;
        EXPECT_LE(responses[0].first, 3) << "reversed " << reversed;
        EXPECT_EQ(responses[0].second, json::parse("[[false,false,1]]"));
        const auto dioptre = on(optics, "dioptre_out");
        for (std::size_t i = 1; i < dioptre.size(); ++i) {
            if (dioptre[i].first == responses[1].first) {
                EXPECT_EQ(dioptre[i].second, dioptre[i - 1].second) << "reversed " << reversed;
            }
        }
    }
}

TEST(OpticsExamples, FrameInjectPublishesOnlyChanges) {
    const auto r =
        vistrel_test::run_process({VISTREL_RUN, VISTREL_SOURCE_DIR "/examples/frame_inject.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = vistrel_test::json_lines(r.out);
    const auto optics = published(lines, "optics");
    std::vector<std::pair<int, std::string>> got;
    for (const auto& p : optics) {
        got.emplace_back(p.frame, p.port);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{0, "reset_done_out"},
                                                             {0, "dioptre_out"},
                                                             {0, "magnification_out"},
                                                             {0, "efl_out"},
                                                             {0, "f_number_out"},
                                                             {0, "f_number_range_out"},
                                                             {0, "ir_cut_state_out"},
                                                             {2, "dioptre_out"},
                                                             {2, "magnification_out"},
                                                             {2, "efl_out"},
                                                             {5, "ir_cut_state_out"},
                                                             {6, "f_number_out"},
                                                             {6, "f_number_range_out"}}))
        << r.out;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].at("facts").at("CalibrationDataPath"),
              "/usr/lib/firmware/extra_optics_data/correction_data_L1.json");
}

}  // namespace
