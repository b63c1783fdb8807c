// The demo pipeline: every registered block type takes part and publishes, the sections
// read back what the writers stored, and the run ends cleanly.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "harness.h"
#include "run_process.h"

namespace {

TEST(DemoTest, EveryBlockTypeTakesPartAndPublishes) {
    const auto r =
        vistrel_test::run_process({VISTREL_RUN, VISTREL_SOURCE_DIR "/examples/demo.json"});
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
                                               "positioning", "optics"}))
        << r.out;
}

}  // namespace
