// The demo's --report page opened in a real (headless) browser: what the page itself shows,
// read back from its DOM and from the data behind its plots.

#include <cmath>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "headless_browser.h"
#include "runner_fixture.h"

namespace vistrel_test::runner {
namespace {

namespace fs = std::filesystem;

class ReportBrowserTest : public RunnerTest {};

TEST_F(ReportBrowserTest, DemoReportShowsTheRun) {
    const fs::path page = dir_ / "demo.html";
    const Result run =
        run_runner({"--report", page.string(), "--stats", "--trace", (dir_ / "trace.json").string(),
                    "--log-level", "4", VISTREL_SOURCE_DIR "/examples/demo.json"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(fs::is_regular_file(page));

    // What the run recorded: the ports, in the file's order, and dioptre_out's values.
    const json demo = json::parse(std::ifstream(VISTREL_SOURCE_DIR "/examples/demo.json"));
    std::vector<std::string> recorded;
    for (const auto& port : demo.at("record")) {
        recorded.push_back(port.get<std::string>());
    }
    json dioptre = json::array();
    for (const json& line : json_lines(run.out)) {
        if (line.value("block", "") == "optics" && line.value("port", "") == "dioptre_out") {
            dioptre.push_back({line.at("frame"), line.at("value")});
        }
    }
    ASSERT_GE(dioptre.size(), 3u) << run.out;

    HeadlessBrowser browser(1400, 1600);
    browser.open("file://" + page.string());
    ASSERT_TRUE(
        browser.wait_for("window.vistrelReport && vistrelReport.ready", std::chrono::seconds(60)))
        << browser.said();
    EXPECT_EQ(browser.errors(), std::vector<std::string>{});

    // One plot per recorded port, named block.port.
    const json plots = browser.evaluate(
        "Array.from(document.querySelectorAll('#plots .plot'))"
        ".map(p => p.dataset.block + '.' + p.dataset.port)");
    EXPECT_EQ(plots, json(recorded));
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#plots .plot canvas').length"),
              recorded.size());

    // Every frame of the whole run is drawn, and each value is the recorded one (as float).
    const json plotted = browser.evaluate("vistrelReport.plotted('optics', 'dioptre_out')");
    ASSERT_EQ(plotted.size(), 1u) << plotted.dump();
    const json& points = plotted[0].at("points");
    ASSERT_EQ(points.size(), dioptre.size()) << points.dump() << " against " << dioptre.dump();
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_EQ(points[k][0].get<double>(), dioptre[k][0].get<double>()) << k;
        EXPECT_EQ(static_cast<float>(points[k][1].get<double>()),
                  static_cast<float>(dioptre[k][1].get<double>()))
            << "frame " << dioptre[k][0];
    }

    // Clicking a block in the graph keeps only its log lines.
    const std::string lines =
        "Array.from(document.querySelectorAll('#log-list .line'))"
        ".map(l => l.dataset.block)";
    const json all = browser.evaluate(lines);
    ASSERT_TRUE(all.is_array());
    const std::set<std::string> blocks(all.begin(), all.end());
    ASSERT_TRUE(blocks.count("optics") == 1 && blocks.size() > 1) << all.dump();
    ASSERT_EQ(browser.evaluate(
                  "(() => { const g = document.querySelector("
                  "'#graph g.node[data-block=\"optics/opticsd_inbound\"]');"
                  " if (!g) return false;"
                  " g.dispatchEvent(new MouseEvent('click', {bubbles: true})); return true; })()"),
              true);
    const json shown = browser.evaluate(lines);
    EXPECT_GT(shown.size(), 0u);
    EXPECT_LT(shown.size(), all.size());
    for (const auto& block : shown) {
        EXPECT_EQ(block, "optics");
    }
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#plots .plot.selected').length"),
              std::count_if(recorded.begin(), recorded.end(),
                            [](const std::string& p) { return p.rfind("optics.", 0) == 0; }));
    // The timing table holds every block --stats names, with times.
    EXPECT_EQ(browser.evaluate("document.querySelectorAll('#stats tr[data-block]').length"),
              browser.evaluate("vistrelReport.state.data.stats.blocks.length"));
    EXPECT_EQ(browser.evaluate("vistrelReport.state.data.stats.timed"), true);
    EXPECT_GT(browser.evaluate("vistrelReport.state.data.runs.length").get<int>(), 0);
    EXPECT_EQ(browser.errors(), std::vector<std::string>{});

    const fs::path shot = fs::path(VISTREL_TEST_OUTPUT_DIR) / "report_demo.png";
    const std::string png = browser.screenshot_png();
    ASSERT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(shot, std::ios::binary) << png;
    std::cout << "screenshot: " << shot.string() << " (" << png.size() << " bytes)\n";
}

}  // namespace
}  // namespace vistrel_test::runner
