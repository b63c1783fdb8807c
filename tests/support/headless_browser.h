#pragma once

// A headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe:
// it reads NUL-ended JSON messages on its descriptor 3 and writes them on 4), for tests and
// benchmarks that look at a page as a browser shows it. Each browser has a fresh profile,
// removed when it goes; no network is used.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/unique_fd.h"

namespace vistrel_test {

class HeadlessBrowser {
  public:
    // Chromium from $VISTREL_CHROMIUM, else "chromium" on the PATH; empty when none is found.
    static std::string find_chromium();

    // Starts it with a viewport of that size. Throws std::runtime_error when it cannot.
    explicit HeadlessBrowser(int width = 1400, int height = 1000);
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    // Loads the page and waits for its load event.
    void open(const std::string& url);
    // The expression's value (by value, promises awaited). Throws std::runtime_error when it
    // throws.
    nlohmann::json evaluate(const std::string& expression);
    // Evaluates until the expression is true; false when the time runs out first.
    bool wait_for(const std::string& expression, std::chrono::milliseconds timeout);
    // Console errors, uncaught exceptions and error log entries (a failed request) so far.
    const std::vector<std::string>& errors() const { return errors_; }
    // The viewport as PNG bytes.
    std::string screenshot_png();
    // What Chromium wrote on its standard error (for a failure's message).
    std::string said() const;

  private:
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        bool in_page = true);
    nlohmann::json next_message(std::chrono::steady_clock::time_point deadline);
    void note_event(const nlohmann::json& message);
    void shut_down();

    std::filesystem::path profile_;
    pid_t pid_ = -1;
    Vistrel::UniqueFd to_browser_;
    Vistrel::UniqueFd from_browser_;
    Vistrel::UniqueFd said_;  // its standard error
    std::string buffer_;
    int next_id_ = 1;
    std::string session_;
    std::vector<nlohmann::json> events_;
    std::vector<std::string> errors_;
};

}  // namespace vistrel_test
