// The demo's --report page opened in a real (headless) browser: what the page itself shows,
// read back from its DOM and from the data behind its plots.

#include <algorithm>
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
    json points = json::array();
    for (const json& point : plotted[0].at("points")) {
        if (!point[1].is_null()) {
            points.push_back(point);
        }
    }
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
    // The log by level: none above the one chosen.
    const json levels = browser.evaluate(
        "(() => { vistrelReport.select(null); const s = document.getElementById('log-level');"
        " s.value = '3'; s.dispatchEvent(new Event('change'));"
        " return Array.from(document.querySelectorAll('#log-list .line'))"
        ".map(l => Number(l.dataset.level)); })()");
    EXPECT_LT(levels.size(), all.size());
    for (const auto& level : levels) {
        EXPECT_LE(level.get<int>(), 3);
    }
    // The timing table sorts by a column when its heading is clicked, and back again.
    const std::string runs_column =
        "(() => { const t = document.querySelector('#stats table');"
        " t.querySelectorAll('th')[1].click();"
        " return Array.from(t.querySelectorAll('tr[data-block]'))"
        ".map(r => Number(r.children[1].textContent)); })()";
    const json up = browser.evaluate(runs_column);
    const json down = browser.evaluate(runs_column);
    ASSERT_GT(up.size(), 2u);
    EXPECT_TRUE(std::is_sorted(up.begin(), up.end())) << up.dump();
    EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend())) << down.dump();
    EXPECT_NE(up.front(), up.back());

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

// Records as the page draws them: each numeric field its own series named by its offset,
// booleans as steps, arrays of records as points per element, a frame with nothing
// published a break in the line; a long series reduced to the pixel columns and shown
// frame by frame again when zoomed.
TEST_F(ReportBrowserTest, RecordsArePlottedByFieldWithGapsAndZoom) {
    const std::string file = write("fields.json", pipeline(R"(
        {"name": "clock", "type": "FrameSource", "config": {"frames": 20000, "rate": 0}},
        {"name": "pair", "type": "ValueSource", "config": {"datatype": "/prefix/well-known.ff/pt_pair",
         "values": [[1, 2], null, [3, 4], [5, 6.5]]}},
        {"name": "moves", "type": "ValueSource", "config": {"datatype": "/prefix/well-known.a(bbi)/move_responses",
         "values": [[[true, false, 7], [false, true, 8]], null, [], [[true, true, 9]]]}},
        {"name": "flag", "type": "ValueSource", "config": {"datatype": "/prefix/well-known.b/bool",
         "values": [true, false, null, true]}})",
                                                           R"("connections": [
        {"from": "clock.frame_out", "to": "pair.trigger_in"},
        {"from": "clock.frame_out", "to": "moves.trigger_in"},
        {"from": "clock.frame_out", "to": "flag.trigger_in"}],
        "record": ["clock.frame_out", "pair.value_out", "moves.value_out", "flag.value_out"])"));
    const fs::path page = dir_ / "fields.html";
    const Result run =
        run_runner({"--report", page.string(), "--trace", (dir_ / "trace.json").string(), file});
    ASSERT_EQ(run.status, 0) << run.err;

    HeadlessBrowser browser;
    browser.open("file://" + page.string());
    ASSERT_TRUE(
        browser.wait_for("window.vistrelReport && vistrelReport.ready", std::chrono::seconds(60)))
        << browser.said();
    EXPECT_EQ(browser.errors(), std::vector<std::string>{});
    EXPECT_EQ(browser.evaluate("vistrelReport.plotted('pair', 'value_out')"), json::parse(R"([
        {"label": "0: float", "style": "line", "points": [[0, 1], [1, null], [2, 3], [3, 5]]},
        {"label": "4: float", "style": "line", "points": [[0, 2], [1, null], [2, 4], [3, 6.5]]}])"));
    EXPECT_EQ(browser.evaluate("vistrelReport.plotted('moves', 'value_out')"), json::parse(R"([
        {"label": "0: bool", "style": "points", "points": [[0, 1], [0, 0], [3, 1]]},
        {"label": "1: bool", "style": "points", "points": [[0, 0], [0, 1], [3, 1]]},
        {"label": "4: int32", "style": "points", "points": [[0, 7], [0, 8], [3, 9]]}])"));
    EXPECT_EQ(browser.evaluate("vistrelReport.plotted('flag', 'value_out')"),
              json::parse(R"([{"label": "bool", "style": "step",
                              "points": [[0, 1], [1, 0], [2, null], [3, 1]]}])"));

    // A few frames' values are drawn as points too, or a lone one would not show.
    EXPECT_EQ(browser.evaluate("vistrelReport.state.plots.filter(p => p.port.block === 'pair' || "
                               "p.port.block === 'moves').every(p => p.chart.getDatasetMeta(0)"
                               ".data.every(e => e.skip || e.options.radius >= 1.5))"),
              true);

    // 20,000 runs of the clock are too many to keep each: the shortest and longest of
    // buckets of frames are, in frame order.
    const json clock_runs = browser.evaluate(
        "(() => { const r = vistrelReport.state.data.runs.find(r => r.name === 'clock');"
        " return [r.bucket, r.points]; })()");
    EXPECT_GT(clock_runs[0].get<double>(), 1.0) << clock_runs.dump();
    EXPECT_LE(clock_runs[1].get<int>(), 16 * 1024) << clock_runs.dump();
    EXPECT_GE(clock_runs[1].get<int>(), 2 * 20000 / clock_runs[0].get<int>() - 2)
        << clock_runs.dump();
    EXPECT_NE(browser.evaluate("document.getElementById('runs-note').textContent")
                  .get<std::string>()
                  .find("the shortest and the longest"),
              std::string::npos);

    // 20,000 frames in a plot some hundreds of pixels wide: a minimum and a maximum per
    // column at most, then every frame of the ten zoomed to.
    const std::string microseconds =
        "vistrelReport.plotted('clock', 'frame_out').find(s => s.label === '8: int32').points";
    const json whole = browser.evaluate(microseconds);
    EXPECT_LT(whole.size(), 2 * 1400u) << whole.size();
    EXPECT_GT(whole.size(), 400u);
    browser.evaluate("vistrelReport.setView(100, 109)");
    const json zoomed = browser.evaluate(microseconds);
    ASSERT_EQ(zoomed.size(), 12u) << zoomed.dump();
    const json recorded = json_lines(run.out);
    for (std::size_t k = 0; k < zoomed.size(); ++k) {
        const std::uint64_t frame = 99 + k;
        EXPECT_EQ(zoomed[k][0], frame);
        for (const json& line : recorded) {
            if (line.value("port", "") == "frame_out" && line.at("frame") == frame) {
                EXPECT_EQ(zoomed[k][1], line.at("value")[1]) << "frame " << frame;
            }
        }
    }
}

}  // namespace
}  // namespace vistrel_test::runner
