// The trace limit at its edges: a limit the events fill exactly keeps them all, one byte less
// drops the oldest, small limits keep what fits and no more (on disk too), and the trigger
// of a run reads as what asked for it.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vistrel/runtime.h"
#include "vistrel/trace.h"
#include "vistrel/unique_fd.h"

namespace {

using Vistrel::runtime::Dispatcher;
using Vistrel::runtime::Loop;
using Vistrel::runtime::RunTrace;

enum class Mix {
    all,       // blocks of every path and trigger, bus dispatches, timers
    uniform,   // one long event over and over: every event is the longest
    shortest,  // timers only: every event is the shortest there is
};

class TraceLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vistrel-trace-limit-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = (dir_ / "trace.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string text() const {
        std::ifstream in(file_);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The event lines ("ph":"X"), without their line ends.
    std::vector<std::string> event_lines() const {
        std::istringstream lines(text());
        std::vector<std::string> out;
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("\"ph\":\"X\"") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    void expect_kept_to_the_byte(Mix mix);

    std::filesystem::path dir_;
    std::string file_;
};

const std::vector<std::string> kPaths = {"clock", "optics/opticsd_inbound", std::string(300, 'l'),
                                         "x"};

// Events whose times are all zero (stamps before the tracer was made), so that every run of
// this gives the same text: sizes can be compared from one trace to another.
void feed(RunTrace& trace, std::uint64_t count, Mix mix = Mix::all) {
    for (std::uint64_t k = 0; k < count; ++k) {
        switch (mix == Mix::all ? k % 3 : mix == Mix::uniform ? 0 : 2) {
            case 0: {
                const auto id =
                    mix == Mix::all ? static_cast<std::uint32_t>(k / 3 % kPaths.size()) : 2u;
                const unsigned causes = mix == Mix::all ? static_cast<unsigned>(k % 16) : 15u;
                const bool failed = mix == Mix::all ? k % 7 == 0 : true;
                // As the dispatcher tells of runs, and as a tracer that forwards them.
                if (k % 2 == 0) {
                    trace.on_block_run(id, kPaths[id], causes, 0, 0, failed);
                } else {
                    trace.block_run(id, kPaths[id], causes, 0, 0, failed);
                }
                break;
            }
            case 1:
                trace.bus_dispatch(0, 0, static_cast<unsigned>(k % 100'000));
                break;
            default:
                trace.timer(0, 0);
        }
    }
}

TEST_F(TraceLimitTest, TheLatestEventsThatFitAreKeptToTheByte) {
    for (const Mix mix : {Mix::all, Mix::uniform, Mix::shortest}) {
        SCOPED_TRACE("mix " + std::to_string(static_cast<int>(mix)));
        expect_kept_to_the_byte(mix);
    }
}

void TraceLimitTest::expect_kept_to_the_byte(Mix mix) {
    constexpr std::uint64_t kEvents = 5'000;  // more than one chunk of the buffer
    {
        RunTrace trace(file_);
        feed(trace, kEvents, mix);
        trace.finish();
    }
    const std::vector<std::string> all = event_lines();
    ASSERT_EQ(all.size(), kEvents);
    // Each event's text with its ",\n".
    std::vector<std::uint64_t> size;
    std::uint64_t total = 0;
    for (const std::string& line : all) {
        size.push_back(line.size() + 1);
        total += size.back();
    }
    const std::vector<std::uint64_t> limits = {
        total + 1,
        total,                // exactly full: all kept
        total - 1,            // one byte short: the oldest goes
        total - size[0],      // exactly without the oldest
        total - size[0] - 1,  // and one byte less: two go
        total / 2,
        size.back(),      // the last one alone
        size.back() - 1,  // not even that
        1,
        64,
        500,
        5'000,
    };
    for (const std::uint64_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(total));
        // The latest events whose sizes sum to the limit or less.
        std::uint64_t kept = 0;
        std::uint64_t bytes = 0;
        while (kept < kEvents && bytes + size[kEvents - 1 - kept] <= limit) {
            bytes += size[kEvents - 1 - kept];
            ++kept;
        }
        {
            RunTrace trace(file_, limit);
            feed(trace, kEvents, mix);
            trace.finish();
            EXPECT_EQ(trace.events_written(), kept);
            EXPECT_EQ(trace.events_dropped(), kEvents - kept);
        }
        const std::vector<std::string> lines = event_lines();
        ASSERT_EQ(lines.size(), kept);
        EXPECT_TRUE(std::equal(lines.begin(), lines.end(), all.end() - static_cast<long>(kept)));
        // The document around them is as the trace test holds it; here only the drop's note.
        const std::string note = "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"dropped_events\":" +
                                 std::to_string(kEvents - kept) + ",";
        EXPECT_EQ(text().rfind(note, 0) == 0, kept != kEvents) << text().substr(0, 100);
    }
}

// The descriptors this process holds.
std::set<int> open_descriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// The events of a long run wait in an unlinked temporary file until finish(); with a small
// limit that file holds only what the limit could need, however long the run.
TEST_F(TraceLimitTest, ASmallLimitBoundsTheEventsKeptOnTheWay) {
    constexpr std::uint64_t kLimit = 2'000;
    const std::set<int> before = open_descriptors();
    RunTrace trace(file_, kLimit);
    feed(trace, 300'000);
    std::uint64_t spilled = 0;
    int temporary = 0;
    for (const int fd : open_descriptors()) {
        struct stat st {};
        // (The listing's own descriptor is closed by now.)
        if (before.count(fd) != 0 || ::fstat(fd, &st) != 0) {
            continue;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink == 0) {
            ++temporary;
            spilled = static_cast<std::uint64_t>(st.st_size);
        }
    }
    ASSERT_EQ(temporary, 1);
    // 16 bytes an event, far fewer events than bytes of text: the file stays within the
    // limit (300'000 events unbounded would be 4.8 MB).
    EXPECT_LE(spilled, kLimit);
    trace.finish();
    EXPECT_EQ(trace.events_written() + trace.events_dropped(), 300'000u);
    std::uint64_t bytes = 0;
    for (const std::string& line : event_lines()) {
        bytes += line.size() + 1;
    }
    EXPECT_LE(bytes, kLimit);
    EXPECT_GT(trace.events_written(), 0u);
}

// A leaf with an input, an fd port and an event port; a run asked for by each one alone is
// traced with that one's name.
class Triggered : public Vistrel::Block {
  public:
    explicit Triggered(int fd) : Block("t", Vistrel::BlockConfiguration{}) {
        in_ = add_inport(std::make_unique<Vistrel::InPort<int>>("in", Vistrel::Datatype("i")));
        fd_ = make_fdport("socket", fd, Vistrel::EVENT_READABLE);
        poke_ = make_eventport("poke");
    }
    bool process() override {
        char byte = 0;
        while (::read(fd_->fd(), &byte, 1) > 0) {
        }
        return true;
    }
    Vistrel::InPort<int>* in_;
    Vistrel::FdPort* fd_;
    Vistrel::EventPort* poke_;
};

TEST_F(TraceLimitTest, ARunsTriggerNamesWhatAskedForIt) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    const Vistrel::UniqueFd read_end(ends[0]);
    const Vistrel::UniqueFd write_end(ends[1]);
    Vistrel::OutPort<int> source("out", Vistrel::Datatype("i"));
    Triggered block(read_end.get());
    {
        RunTrace trace(file_);
        Loop loop;
        loop.set_tracer(&trace);
        {
            Dispatcher dispatcher(loop, Dispatcher::OnError::propagate);
            dispatcher.add(block);
            dispatcher.connect(source, *block.in_, "source.out", "t.in");
            dispatcher.refresh();
            const char byte = 'x';
            ASSERT_EQ(::write(write_end.get(), &byte, 1), 1);
            loop.iterate(std::chrono::seconds(10));  // the fd is ready: no wait
            block.poke_->fire();
            loop.iterate(std::chrono::seconds(10));
            source.set(1);
            dispatcher.run_pending();
            dispatcher.schedule(block);
            dispatcher.run_pending();
            dispatcher.forget_output(source);
            dispatcher.remove(block);
        }
        loop.set_tracer(nullptr);
        trace.finish();
    }
    std::vector<std::string> triggers;
    const auto json = nlohmann::json::parse(text());
    for (const auto& e : json.at("traceEvents")) {
        if (e.at("ph") == "X" && e.at("cat") == "block") {
            triggers.push_back(e.at("args").at("trigger"));
        }
    }
    EXPECT_EQ(triggers, (std::vector<std::string>{"fd port", "event port", "input", "request"}));
    EXPECT_EQ(RunTrace::trigger_text(Dispatcher::cause_fd_port | Dispatcher::cause_event_port),
              "fd port+event port");
    EXPECT_EQ(RunTrace::trigger_text(0), "none");
}

}  // namespace
