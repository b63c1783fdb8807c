// The --report page of 1,000,000 frames of the unpaced demo: how big it is, and how long
// headless Chromium takes from opening it to having drawn every plot. Run once: the figures
// are printed; the run fails only past generous bounds (20 MB; 10 s to draw, against the
// 2 s the page is built for, since the machine is shared).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_browser.h"

// Writes a copy of the demo pipeline with its FrameSource rate set to 0, has a child process turn
// it into a report, then loads that page in a headless browser and asks the page's script when it
// is done. The figures leave as benchmark counters and a printed line. A breached bound sets
// g_failed, which main turns into the exit status once the benchmarks have run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kSizeBoundMb = 20.0;
constexpr double kDrawBoundMs = 10'000.0;
// Carries a failure out of the benchmark body, which returns nothing, to main.
bool g_failed = false;

// Gives the child's exit code, or -1 when it could not be started or did not exit normally. The
// first argument must be a path, since posix_spawn does not search PATH.
int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected, so the child's error messages still show.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so it is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_MillionFrameReport(benchmark::State& state) {
    // A writable array, because mkdtemp replaces the X's in place.
    char made[] = "/tmp/vistrel-report-bench-XXXXXX";
    if (::mkdtemp(made) == nullptr) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    const fs::path dir = made;
    json demo = json::parse(std::ifstream(VISTREL_SOURCE_DIR "/examples/demo.json"));
    for (auto& block : demo["blocks"]) {
        if (block["type"] == "FrameSource") {
            block["config"]["rate"] = 0;
        }
    }
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // runner reads it.
    std::ofstream(dir / "demo.json") << demo.dump();
    const fs::path page = dir / "report.html";
    double size_mb = 0;
    double draw_ms = 0;
    double open_ms = 0;
    for (auto _ : state) {
        if (run({VISTREL_RUN, "--frames", "1000000", "--report", page.string(),
                 (dir / "demo.json").string()}) != 0) {
            state.SkipWithError("the run failed");
            break;
        }
        size_mb = static_cast<double>(fs::file_size(page)) / 1e6;
        // Constructed before the clock starts, which keeps its constructor out of open_ms.
        vistrel_test::HeadlessBrowser browser(1400, 1000);
        const auto began = std::chrono::steady_clock::now();
        browser.open("file://" + page.string());
        if (!browser.wait_for("window.vistrelReport && vistrelReport.ready",
                              std::chrono::seconds(120))) {
            state.SkipWithError("the page never finished drawing");
            break;
        }
        // Covers loading, drawing and the wait's own delay, whereas draw_ms is what the page
        // measured itself.
        open_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
                .count();
        draw_ms = browser.evaluate("vistrelReport.drawMs").get<double>();
        if (!browser.errors().empty()) {
            state.SkipWithError(("the page had errors: " + browser.errors().front()).c_str());
            g_failed = true;
        }
    }
    fs::remove_all(dir);
    state.counters["size_MB"] = size_mb;
    state.counters["draw_ms"] = draw_ms;
    state.counters["open_ms"] = open_ms;
    std::printf(
        "1,000,000 frames: the report is %.2f MB; opened and drawn in %.0f ms (the "
        "page's own drawing %.0f ms)\n",
        size_mb, open_ms, draw_ms);
    // A size of 0 means the run failed before the page was measured.
    if (size_mb > kSizeBoundMb || open_ms > kDrawBoundMs || size_mb == 0) {
        std::printf("TOO BIG OR TOO SLOW (bounds: %.0f MB, %.0f ms)\n", kSizeBoundMb, kDrawBoundMs);
        g_failed = true;
    }
}
// One fixed iteration stops the library from repeating the run to steady its timing.
BENCHMARK(BM_MillionFrameReport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
