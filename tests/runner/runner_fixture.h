#pragma once

// What the runner's end-to-end tests share: starting the built vistrel-run, a fixture with a
// fresh folder for the pipeline files a case writes, and a small host-only pipeline to vary.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_process.h"

namespace vistrel_test::runner {

using nlohmann::json;

using Result = ProcessResult;
using vistrel_test::json_lines;

inline Result run_runner(const std::vector<std::string>& args,
                         const std::function<void(pid_t, const std::string&)>& on_output = nullptr,
                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> argv{VISTREL_RUN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, on_output, timeout);
}

class RunnerTest : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

    vistrel_test::TempDir tmp_{"vistrel-runner-test"};
    std::filesystem::path dir_ = tmp_.path();
};

// A host-only pipeline with one frame source, as a base for the bad-input cases.
inline std::string pipeline(const std::string& blocks, const std::string& rest = "") {
    return R"({"plugins": [], "blocks": [)" + blocks + "]" + (rest.empty() ? "" : ", " + rest) +
           "}";
}
inline const std::string kClock =
    R"({"name": "clock", "type": "FrameSource", "config": {"frames": 2}})";
inline const std::string kPair =
    R"({"name": "pt", "type": "ValueSource", "config": {"datatype": "/prefix/well-known.ff/pt_pair", "value": [1, 2]}})";

}  // namespace vistrel_test::runner
