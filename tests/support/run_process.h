#pragma once

// Runs a program to its end for end-to-end tests, capturing what it writes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace vistrel_test {

struct ProcessResult {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
    bool timed_out = false;
};

// `argv[0]` is the program's path. `on_output` may act (send a signal, say) once standard
// output has something. Bounded: the child is killed after the time-out.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::function<void(pid_t, const std::string&)>& on_output = nullptr,
                          std::chrono::seconds timeout = std::chrono::seconds(60));

// One JSON value per line.
std::vector<nlohmann::json> json_lines(const std::string& text);

}  // namespace vistrel_test
