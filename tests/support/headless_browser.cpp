/*
 * Runs a headless Chromium and steers one page of it over the DevTools protocol, as JSON messages
 * that each end in a zero byte, on a pair of pipes. The constructor starts the process and
 * attaches to a page; the session id it gets there goes into later page calls. Everything else is
 * built on call(), which sends one request and reads until its answer comes, handing other
 * messages to note_event(). That collects page errors and the events open() waits for. The pipes
 * are read only inside these calls, so events wait there in between.
 */
#include "headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vistrel_test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: a loaded machine starts a browser slowly.
constexpr auto kCallTimeout = std::chrono::seconds(120);

// Collects six bits per character and emits a byte once eight are there. For "TWFu", T and W (19
// and 22) give 1238 in 12 bits; shifted right by the 4 left over that is 77, or 'M'. Padding, line
// breaks and other characters are skipped, and bits left at the end are dropped. The value may
// wrap, since only its lowest bits are still needed.
std::string decode_base64(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            digit = c - '0' + 52;
        } else if (c == '+') {
            digit = 62;
        } else if (c == '/') {
            digit = 63;
        } else {
            continue;
        }
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace

std::string HeadlessBrowser::find_chromium() {
    if (const char* set = std::getenv("VISTREL_CHROMIUM"); set != nullptr && *set != '\0') {
        // A set variable decides alone: if it names nothing executable the result is empty,
        // without a search of the PATH.
        return ::access(set, X_OK) == 0 ? set : "";
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        // The last entry has no colon after it, so its end is the end of the string. For "/a:/b"
        // the entries are 0 to 2 and 3 to 5, then from becomes 6 and the loop ends. Empty entries
        // are skipped.
        const std::size_t to = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = dirs.substr(from, to - from) + "/chromium";
        if (to > from && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        from = to + 1;
    }
    return "";
}

HeadlessBrowser::HeadlessBrowser(int width, int height) {
    const std::string program = find_chromium();
    if (program.empty()) {
        throw std::runtime_error(
            "no chromium found ($VISTREL_CHROMIUM, else on the PATH; scripts/setup.sh installs "
            "it)");
    }
    // A writable array, because mkdtemp() puts the final name in place of the X characters.
    char dir[] = "/tmp/vistrel-chromium-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        throw std::runtime_error(std::string("cannot make a profile folder: ") +
                                 std::strerror(errno));
    }
    profile_ = dir;
    int to[2];
    int from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    Vistrel::UniqueFd their_in(to[0]);
    to_browser_.reset(to[1]);
    from_browser_.reset(from[0]);
    Vistrel::UniqueFd their_out(from[1]);
    // Collects what the browser writes to its standard error, for the messages of later
    // exceptions. It is optional: without it the browser keeps the test's standard error and
    // said() returns an empty text.
    said_.reset(::memfd_create("vistrel-chromium-said", MFD_CLOEXEC));

    std::vector<std::string> args{
        program,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + profile_.string(),
        "--remote-debugging-pipe",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    // Its sandbox refuses to start as root.
    if (::geteuid() == 0) {
        args.emplace_back("--no-sandbox");
    }
    args.emplace_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) {
        // The pointers lead into the strings of args, so args must not change from here until the
        // process is started.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (said_) {
        posix_spawn_file_actions_adddup2(&actions, said_.get(), 2);
    }
    // With --remote-debugging-pipe the browser reads requests from descriptor 3 and writes answers
    // and events to 4, so these numbers are fixed.
    posix_spawn_file_actions_adddup2(&actions, their_in.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, their_out.get(), 4);
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number instead of setting errno. The destructor does not run
    // after a throw from here, so the profile folder is removed first.
    if (spawned != 0) {
        pid_ = -1;
        std::filesystem::remove_all(profile_);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    try {
        // These two calls go to the browser itself, as there is no page session yet. With flatten
        // set, messages for the page travel on the same pipe and are told apart by their session
        // id.
        const json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        const json attached = call("Target.attachToTarget",
                                   {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
        session_ = attached.at("sessionId").get<std::string>();
        // The browser sends events of a domain only once it is enabled: note_event() needs Runtime
        // and Log for errors, and open() needs Page for the load event.
        call("Runtime.enable");
        call("Log.enable");
        call("Page.enable");
        // At a scale factor of 1 a screenshot has one pixel for each CSS pixel, whatever the
        // machine's display.
        call("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    } catch (...) {
        shut_down();
        throw;
    }
}

HeadlessBrowser::~HeadlessBrowser() {
    shut_down();
}

// Used by the destructor and by a constructor that fails after the start. It may run twice, since
// pid_ and profile_ are reset once dealt with. The process is ended before its profile folder is
// deleted, because it may write there until then.
void HeadlessBrowser::shut_down() {
    if (pid_ > 0) {
        try {
            // A failure here is ignored: the wait below finds out whether the process ends, and
            // kills it if not.
            call("Browser.close", json::object(), false);
        } catch (const std::exception&) {
        }
        // It ends on its own once closed (its process descriptor turns readable); one that
        // does not within 30 s is ended.
        const Vistrel::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        bool ended = false;
        // Skipped when no process descriptor could be opened, so the process is then killed at
        // once. A poll() cut short by a signal goes round again with the time that is left.
        while (exited && !ended) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{exited.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            ended = r == 1;
            if (r < 0 && errno != EINTR) {
                break;
            }
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
        }
        // Even a process that ended by itself has to be reaped, or it stays a zombie.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    to_browser_.reset();
    from_browser_.reset();
    if (!profile_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
        profile_.clear();
    }
}

std::string HeadlessBrowser::said() const {
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    // The browser writes through a duplicate of this descriptor and so shares its file offset.
    // pread() leaves that offset alone, where read() would move the place the browser writes to
    // next.
    while (said_ &&
           (n = ::pread(said_.get(), chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

json HeadlessBrowser::next_message(Clock::time_point deadline) {
    for (;;) {
        // One read may bring part of a message or several. From {"id":1}, a zero byte and {"id"
        // the first 8 bytes are parsed, 9 are erased, and the rest waits for more. A message
        // already in the buffer is returned even after the deadline.
        if (const auto end = buffer_.find('\0'); end != std::string::npos) {
            json message = json::parse(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
            return message;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("chromium did not answer in time; it said: " + said());
        }
        pollfd fd{from_browser_.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Nothing came: the check at the top of the loop then reports the time-out.
        if (ready <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = ::read(from_browser_.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("chromium closed its pipe; it said: " + said());
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// Uncaught exceptions, console.error, failed console.assert and log entries of level error go into
// errors_. Each message is also kept in events_, whether an error or not.
void HeadlessBrowser::note_event(const json& message) {
    const std::string method = message.value("method", "");
    const json& params = message.contains("params") ? message["params"] : json::object();
    if (method == "Runtime.exceptionThrown") {
        const json& details = params.value("exceptionDetails", json::object());
        std::string text = details.value("text", "exception");
        if (details.contains("exception")) {
            text += ": " + details["exception"].value("description", "");
        }
        errors_.push_back(text);
    } else if (method == "Runtime.consoleAPICalled" &&
               (params.value("type", "") == "error" || params.value("type", "") == "assert")) {
        std::string text = "console." + params.value("type", "");
        // Plain values arrive under "value" and are written as JSON, so console.error("x", 3)
        // becomes: console.error "x" 3. Objects usually have only a description.
        for (const auto& arg : params.value("args", json::array())) {
            text +=
                " " + (arg.contains("value") ? arg["value"].dump() : arg.value("description", ""));
        }
        errors_.push_back(text);
    } else if (method == "Log.entryAdded" &&
               params.value("entry", json::object()).value("level", "") == "error") {
        errors_.push_back("log: " + params["entry"].value("text", ""));
    }
    events_.push_back(message);
}

json HeadlessBrowser::call(const std::string& method, json params, bool in_page) {
    const int id = next_id_++;
    json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (in_page) {
        message["sessionId"] = session_;
    }
    // The zero byte ends the message for the browser, so it has to be sent along with the text.
    const std::string text = message.dump() + '\0';
    std::size_t sent = 0;
    // A pipe may take only part of a long message, so writing goes on from where it stopped.
    while (sent < text.size()) {
        const ssize_t n = ::write(to_browser_.get(), text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("cannot write to chromium: " +
                                     std::string(std::strerror(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
    // One deadline for the whole wait: a stream of events does not extend it.
    const auto deadline = Clock::now() + kCallTimeout;
    for (;;) {
        json answer = next_message(deadline);
        if (answer.contains("id") && answer["id"] == id) {
            if (answer.contains("error")) {
                throw std::runtime_error(method + ": " + answer["error"].dump());
            }
            return answer.value("result", json::object());
        }
        note_event(answer);
    }
}

void HeadlessBrowser::open(const std::string& url) {
    // Drops the load event of an earlier page, which would otherwise end the wait below too soon.
    events_.clear();
    const json navigated = call("Page.navigate", {{"url", url}});
    // A page that cannot be reached is reported inside a successful answer, so call() does not
    // throw for it.
    if (navigated.contains("errorText")) {
        throw std::runtime_error("cannot open " + url + ": " + navigated["errorText"].dump());
    }
    const auto deadline = Clock::now() + kCallTimeout;
    for (;;) {
        // The load event may have arrived while call() was still waiting for its answer, so the
        // stored events are searched before more are read.
        for (const auto& event : events_) {
            if (event.value("method", "") == "Page.loadEventFired") {
                return;
            }
        }
        events_.clear();
        note_event(next_message(deadline));
    }
}

json HeadlessBrowser::evaluate(const std::string& expression) {
    const json result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    // An exception in the page also comes as a successful answer, so it is turned into a C++ one
    // here.
    if (result.contains("exceptionDetails")) {
        const json& details = result["exceptionDetails"];
        throw std::runtime_error("evaluating " + expression + ": " +
                                 (details.contains("exception")
                                      ? details["exception"].value("description", "")
                                      : details.value("text", "")));
    }
    // An expression that yields undefined has no value in the answer and gives a JSON null.
    return result.value("result", json::object()).value("value", json());
}

// The time is checked only between evaluations, so a slow answer can make this last longer than
// the timeout, and a timeout of zero evaluates nothing. An expression that throws ends the wait
// with that exception.
bool HeadlessBrowser::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // A page that is still busy answers once it is idle: the call itself waits.
        if (evaluate("!!(" + expression + ")") == true) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string HeadlessBrowser::screenshot_png() {
    // The protocol carries the image as base64 text, so it is decoded into the bytes of the PNG
    // file.
    const json shot = call("Page.captureScreenshot", {{"format", "png"}});
    return decode_base64(shot.at("data").get<std::string>());
}

}  // namespace vistrel_test
