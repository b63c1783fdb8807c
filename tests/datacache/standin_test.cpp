// The driver stand-in on its own: raw open/ioctl/close/poll calls, so what is checked is the
// driver behaviour the plug-in relies on, and that everything else still reaches libc.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <optional>
#include <random>

#include "datacache_driver/datacache_driver.h"
#include "datacache_standin/control.h"
#include "temp_dir.h"

namespace dcs = datacache_standin;
using namespace datacache_driver;

namespace {

// A zero timeout makes this a sample of the present state, not a wait. POLLIN is tested separately
// because poll also returns 1 when only an error or hang-up is reported.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

class Standin : public ::testing::Test {
  protected:
    void SetUp() override { dcs::reset(); }
    void TearDown() override {
        // The closes have to come before the count below, which then shows that the test leaked
        // nothing. A test that opens a node without open_node must add it to fds_ itself, and one
        // that closes a descriptor must take it out.
        for (int fd : fds_) {
            ::close(fd);
        }
        EXPECT_EQ(dcs::open_descriptors(), 0u);
    }

    // A failed open is returned but not recorded, so fds_ holds only real descriptors. The number
    // goes into the path as it is printed: -2 gives /dev/datacache-2.
    int open_node(int channel = 0) {
        const std::string path = "/dev/datacache" + std::to_string(channel);
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd >= 0) {
            fds_.push_back(fd);
        }
        return fd;
    }

    // Returns an id above 0, or -1 with errno set. The request starts zeroed and the copy stops
    // one byte short of the limit, so the name stays terminated; a longer name is cut without
    // notice.
    static int reg(int fd, const char* name, bool sequential) {
        datacache_register_req req{};
        std::strncpy(req.name, name, DATACACHE_MAX_NAME_LEN - 1);
        req.sequential = sequential ? 1 : 0;
        return ::ioctl(fd, DATACACHE_IOC_REGISTER, &req);
    }

    static int create(int fd, const char* name, std::uint32_t size, std::uint32_t capacity) {
        datacache_create_req req{};
        std::strncpy(req.name, name, DATACACHE_MAX_NAME_LEN - 1);
        req.record_size = size;
        req.capacity = capacity;
        return ::ioctl(fd, DATACACHE_IOC_CREATE, &req);
    }

    // req.data points at this function's own parameter, so it is valid only during the call. Four
    // bytes lie behind it, so the cache must have been made with a record size of 4.
    static int write_u32(int fd, int id, std::uint32_t value, std::int64_t seconds) {
        datacache_write_req req{};
        req.cache_id = static_cast<std::uint32_t>(id);
        req.data = &value;
        req.seconds = seconds;
        return ::ioctl(fd, DATACACHE_IOC_WRITE, &req);
    }

    // Up to `after` records of a u32 cache in sequential mode; -1 with errno on failure.
    static int chunk(int fd, int id, std::uint32_t after, std::vector<std::uint32_t>& values,
                     std::vector<datacache_driver::timeval>* times = nullptr) {
        // Both buffers need room for the full request before the ioctl, since the driver fills
        // them through bare pointers.
        values.assign(after, 0);
        std::vector<datacache_driver::timeval> t(after);
        datacache_read_chunk_req req{};
        req.cache_id = static_cast<std::uint32_t>(id);
        req.mode = DATACACHE_MODE_SEQUENTIAL;
        req.data = values.data();
        req.timestamps = t.data();
        req.after = after;
        if (::ioctl(fd, DATACACHE_IOC_READ_CHUNK, &req) < 0) {
            // Drops the zero filling so that a failed read can't be taken for records holding 0.
            values.clear();
            return -1;
        }
        // The ioctl replaces the counts in the request with what it delivered. Asking for 10
        // records when 3 are held shrinks the vectors to 3.
        values.resize(req.before + req.after);
        t.resize(values.size());
        if (times != nullptr) {
            *times = t;
        }
        return 0;
    }

    std::vector<int> fds_;
};

TEST_F(Standin, OtherPathsAndDescriptorsReachTheSystem) {
    const vistrel_test::TempDir dir("dccore");
    const std::string file = (dir / "f").string();
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    EXPECT_EQ(::close(fd), 0);
    const int again = ::openat(AT_FDCWD, file.c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    char buffer[4] = {};
    EXPECT_EQ(::read(again, buffer, 3), 3);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(::close(again), 0);
    // The number can't have been reused, because nothing was opened between the two closes.
    EXPECT_EQ(::close(again), -1);  // libc's answer for a closed descriptor
    EXPECT_EQ(errno, EBADF);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_EQ(::write(pipe_fds[1], "12345", 5), 5);
    int pending = 0;
    EXPECT_EQ(::ioctl(pipe_fds[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 5);
    EXPECT_EQ(::close(pipe_fds[0]), 0);
    EXPECT_EQ(::close(pipe_fds[1]), 0);

    // Only the plug-in's spelling of the node is served.
    dcs::enable_channel(1);
    // Channel 1 is enabled first, so ENOENT here can only come from the spelling; a parser that
    // read "01" as 1 would open it.
    EXPECT_EQ(::open("/dev/datacache01", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(dcs::open_descriptors(), 0u);
    EXPECT_TRUE(dcs::requests().empty());
}

TEST_F(Standin, NodesExistPerEnabledChannel) {
    EXPECT_EQ(open_node(0), -1);
    EXPECT_EQ(errno, ENOENT);
    dcs::enable_channel(-2);
    EXPECT_GE(open_node(-2), 0);
    // Channel 7 is never enabled explicitly: creating a cache on it is enough for its node to open
    // below.
    dcs::create_cache(7, "x", 4, 1);
    const int fd = ::openat(AT_FDCWD, "/dev/datacache7", O_RDWR);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    EXPECT_GT(reg(fd, "x", false), 0);
    const int wide = ::open64("/dev/datacache7", O_RDWR | O_CLOEXEC);
    ASSERT_GE(wide, 0);
    fds_.push_back(wide);
    EXPECT_NE(::fcntl(wide, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // One descriptor on channel -2 and two on channel 7; the refused open of channel 0 isn't
    // counted.
    EXPECT_EQ(dcs::open_descriptors(), 3u);
    // A cache lives on its own channel only.
    EXPECT_EQ(reg(fds_[0], "x", false), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Standin, RequestsOnForeignOrUnknownIdsFail) {
    dcs::create_cache(0, "c", 4, 4);
    const int a = open_node();
    const int b = open_node();
    const int id = reg(a, "c", false);
    ASSERT_GT(id, 0);
    // Both descriptors are on the same channel, yet the id works only on the one that registered
    // it.
    EXPECT_EQ(write_u32(b, id, 1, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // The argument is null here too, so ENOTTY shows that the command is checked before the
    // pointer. A known command with a null argument gives EFAULT instead.
    EXPECT_EQ(::ioctl(a, 0x1234, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(::ioctl(a, DATACACHE_IOC_READ, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    datacache_register_req unterminated;
    // Fills the whole request with 'a', leaving no terminator in the name. EINVAL rather than
    // ENOENT means it was refused before any look-up by name.
    std::memset(&unterminated, 'a', sizeof(unterminated));
    EXPECT_EQ(::ioctl(a, DATACACHE_IOC_REGISTER, &unterminated), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Standin, CreateOnAnExistingName) {
    dcs::enable_channel(0);
    const int fd = open_node();
    const int first = create(fd, "c", 4, 2);
    ASSERT_GT(first, 0);
    ASSERT_EQ(write_u32(fd, first, 9, 1), 0);
    // Same name and record size but another capacity: the call succeeds with a new id onto the
    // existing cache, and the requested 100 is ignored.
    const int second = create(fd, "c", 4, 100);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(dcs::records(0, "c").size(), 1u);  // records kept

    datacache_details details{};
    details.cache_id = static_cast<std::uint32_t>(second);
    ASSERT_EQ(::ioctl(fd, DATACACHE_IOC_GET_DETAILS, &details), 0);
    EXPECT_EQ(details.capacity, 2u);  // capacity kept
    EXPECT_EQ(details.record_size, 4u);
    EXPECT_EQ(details.record_count, 1u);
    EXPECT_STREQ(details.name, "c");

    // A different record size can't share the stored records, so this create fails instead of
    // joining the cache.
    EXPECT_EQ(create(fd, "c", 8, 2), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(Standin, ReadAtTimePicksTheRecordInEffect) {
    dcs::create_cache(0, "c", 4, 8);
    const int fd = open_node();
    const int id = reg(fd, "c", false);
    for (std::uint32_t s : {10u, 20u, 30u}) {
        dcs::write_record(0, "c", s, {s, 0});
    }
    dcs::write_record(0, "c", 21u, {20, 0});  // same time, written later
    struct Case {
        std::int64_t seconds, microseconds;
        int expected;  // value, or -1 for EAGAIN
    };
    // The cases sit on both sides of each boundary: 9.999999 is just before the first record,
    // 29.999999 just before the third, and 35 is past the last. At 20 the later write wins, so 21
    // is expected and not 20.
    for (const Case c : {Case{5, 0, -1}, Case{9, 999999, -1}, Case{10, 0, 10}, Case{15, 0, 10},
                         Case{20, 0, 21}, Case{29, 999999, 21}, Case{35, 0, 30}}) {
        SCOPED_TRACE(testing::Message() << c.seconds << "." << c.microseconds);
        std::uint32_t value = 0;
        // Built anew for each case because the driver writes the found record's time back into the
        // request.
        datacache_read_req req{};
        req.cache_id = static_cast<std::uint32_t>(id);
        req.mode = DATACACHE_MODE_AT_TIME;
        req.data = &value;
        req.seconds = c.seconds;
        req.microseconds = c.microseconds;
        const int rc = ::ioctl(fd, DATACACHE_IOC_READ, &req);
        if (c.expected < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EAGAIN);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(value, static_cast<std::uint32_t>(c.expected));
            // Values equal their times in seconds except for 21, which was written at 20.
            EXPECT_EQ(req.seconds, c.expected == 21 ? 20 : c.expected);
            EXPECT_EQ(req.microseconds, 0);
        }
    }
}

// The look-up by time is a binary search while the held records are in time order; records
// written out of order, and their eviction, must give what a scan of every record gives.
TEST_F(Standin, ReadAtTimeMatchesAScanWhateverTheWriteOrder) {
    // With room for 16 records and 400 writes, all but the first 16 writes evict one, so old
    // out-of-order records keep leaving the cache.
    dcs::create_cache(0, "c", 4, 16);
    const int fd = open_node();
    const int id = reg(fd, "c", false);
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced from
    // the n and time it prints.
    std::mt19937 random(7);
    std::int64_t clock = 100;
    for (std::uint32_t n = 0; n < 400; ++n) {
        // Mostly forward, now and then back in time, sometimes the same time again.
        const int step = static_cast<int>(random() % 10);
        // Steps 0 to 5 add a second, 6 and 7 repeat the time, 8 and 9 go back three. These average
        // out to zero, so the clock wanders over the same times and produces many duplicates.
        clock += step < 6 ? 1 : step < 8 ? 0 : -3;
        dcs::write_record(0, "c", n, {clock, 0});
        const auto held = dcs::records(0, "c");
        // Eight times around the newest write, from before two backward steps to one second past
        // it.
        for (std::int64_t at = clock - 6; at <= clock + 1; ++at) {
            std::optional<std::uint32_t> expected;
            std::int64_t best = 0;
            for (const auto& r : held) {
                // The >= lets a later write replace an earlier one with the same time, the tie
                // rule the driver follows. best means nothing until expected is set, hence the
                // test for that first.
                if (r.time.seconds <= at && (!expected || r.time.seconds >= best)) {
                    best = r.time.seconds;
                    std::uint32_t v = 0;
                    std::memcpy(&v, r.bytes.data(), sizeof v);
                    expected = v;
                }
            }
            std::uint32_t value = 0;
            datacache_read_req req{};
            req.cache_id = static_cast<std::uint32_t>(id);
            req.mode = DATACACHE_MODE_AT_TIME;
            req.data = &value;
            req.seconds = at;
            const int rc = ::ioctl(fd, DATACACHE_IOC_READ, &req);
            if (!expected) {
                ASSERT_EQ(rc, -1) << n << " at " << at;
                EXPECT_EQ(errno, EAGAIN);
            } else {
                ASSERT_EQ(rc, 0) << n << " at " << at;
                ASSERT_EQ(value, *expected) << n << " at " << at;
            }
        }
    }
}

TEST_F(Standin, FullCacheDropsItsOldestRecord) {
    dcs::create_cache(0, "c", 4, 3);
    const int fd = open_node();
    const int id = reg(fd, "c", true);
    // Writes 1 to 5 into three places push out 1 and 2 before the reader has seen them. Its next
    // read starts at 3 without reporting an error.
    for (std::uint32_t i = 1; i <= 5; ++i) {
        ASSERT_EQ(write_u32(fd, id, i, i), 0);
    }
    const auto held = dcs::records(0, "c");
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held.front().time.seconds, 3);
    EXPECT_EQ(held.back().time.seconds, 5);
    std::vector<std::uint32_t> values;
    std::vector<datacache_driver::timeval> times;
    ASSERT_EQ(chunk(fd, id, 10, values, &times), 0);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{3, 4, 5}));
    EXPECT_EQ(times[0].seconds, 3);
}

// A pipeline makes requests every frame for as long as it runs; the log keeps the latest.
TEST_F(Standin, RequestLogKeepsOnlyTheLatestRequests) {
    dcs::create_cache(0, "c", 4, 2);
    const int fd = open_node();
    const int id = reg(fd, "c", false);
    // Enough writes to fill the log twice over and then some. The seconds serve as a sequence
    // number, so the log must end at total and hold an unbroken run before it.
    const auto total = static_cast<std::int64_t>(2 * dcs::request_log_capacity + 10);
    for (std::int64_t i = 1; i <= total; ++i) {
        ASSERT_EQ(write_u32(fd, id, 0, i), 0);
    }
    auto log = dcs::requests();
    ASSERT_EQ(log.size(), dcs::request_log_capacity);
    EXPECT_EQ(log.front().seconds, total - static_cast<std::int64_t>(log.size()) + 1);
    EXPECT_EQ(log.back().seconds, total);
    for (std::size_t i = 1; i < log.size(); ++i) {
        ASSERT_EQ(log[i].seconds, log[i - 1].seconds + 1);
    }
    dcs::clear_requests();
    ASSERT_EQ(write_u32(fd, id, 0, 7), 0);
    log = dcs::requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].seconds, 7);
}

// Readable exactly while a sequential registration on the descriptor has unread records.
TEST_F(Standin, SequentialDescriptorIsReadableWhileRecordsAreUnread) {
    dcs::create_cache(0, "c", 4, 16);
    dcs::write_record(0, "c", 1u, {1, 0});
    const int plain_fd = open_node();
    ASSERT_GT(reg(plain_fd, "c", false), 0);
    // A record is held, but this registration isn't sequential and so has nothing counted as
    // unread.
    EXPECT_FALSE(readable(plain_fd));

    const int fd = open_node();
    const int id = reg(fd, "c", true);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(readable(fd));  // the record held at registration is unread

    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    // Without EPOLLET the watch is level-triggered, so each epoll_wait reports the state at that
    // moment and must agree with poll.
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    epoll_event got{};
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 1);

    std::vector<std::uint32_t> values;
    ASSERT_EQ(chunk(fd, id, 8, values), 0);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{1}));
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(::epoll_wait(ep, &got, 1, 0), 0);
    EXPECT_EQ(chunk(fd, id, 8, values), -1);
    EXPECT_EQ(errno, EAGAIN);

    dcs::write_record(0, "c", 2u, {2, 0});
    dcs::write_record(0, "c", 3u, {3, 0});
    EXPECT_TRUE(readable(fd));
    EXPECT_FALSE(readable(plain_fd));
    ASSERT_EQ(chunk(fd, id, 1, values), 0);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(readable(fd));  // one still unread
    std::uint32_t value = 0;
    // Single and chunk reads share one position per registration: the chunk took 2, so this read
    // gets 3.
    datacache_read_req single{};
    single.cache_id = static_cast<std::uint32_t>(id);
    single.mode = DATACACHE_MODE_SEQUENTIAL;
    single.data = &value;
    ASSERT_EQ(::ioctl(fd, DATACACHE_IOC_READ, &single), 0);
    EXPECT_EQ(value, 3u);
    EXPECT_FALSE(readable(fd));
    ::close(ep);
}

TEST_F(Standin, ResetLeavesOpenDescriptorsClosable) {
    dcs::create_cache(0, "c", 4, 4);
    const int fd = open_node();
    ASSERT_GT(reg(fd, "c", false), 0);
    dcs::reset();
    // Reset drops channels and caches but still counts the open descriptor. Requests on it fail
    // with ENODEV, while close goes on working and brings the count down.
    EXPECT_EQ(dcs::open_descriptors(), 1u);
    EXPECT_EQ(reg(fd, "c", false), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::close(fd), 0);
    // The descriptor is already closed, and TearDown must not close that number again.
    fds_.clear();
}

// A simulator thread writes while the reader follows the descriptor, as in a pipeline run.
TEST_F(Standin, WriterThreadAndReader) {
    constexpr std::uint32_t total = 2000;
    // Capacity equals the number of writes, so nothing is evicted however far the reader lags, and
    // each value can be demanded below.
    dcs::create_cache(0, "c", 4, total);
    const int fd = open_node();
    const int id = reg(fd, "c", true);
    ASSERT_GT(id, 0);

    std::thread writer([] {
        for (std::uint32_t i = 0; i < total; ++i) {
            dcs::write_record(0, "c", i, {static_cast<std::int64_t>(i), 0});
        }
    });
    std::vector<std::uint32_t> seen;
    // Bounds the loop if wake-ups are lost; the size check after the join then fails instead of
    // the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.size() < total && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) {
            continue;
        }
        std::vector<std::uint32_t> values;
        if (chunk(fd, id, 256, values) == 0) {
            seen.insert(seen.end(), values.begin(), values.end());
        } else {
            EXPECT_EQ(errno, EAGAIN);
        }
    }
    // Joined before any ASSERT, since an early return with the thread still joinable would end the
    // whole process.
    writer.join();
    ASSERT_EQ(seen.size(), total);
    for (std::uint32_t i = 0; i < total; ++i) {
        ASSERT_EQ(seen[i], i);
    }
    EXPECT_FALSE(readable(fd));
}

// A child forked while a simulator thread is inside the stand-in still gets its requests
// served instead of waiting forever for a lock no thread of it will release.
TEST_F(Standin, ForkWhileAnotherThreadWrites) {
    dcs::create_cache(0, "c", 4, 64);
    const int fd = open_node();
    ASSERT_GT(reg(fd, "c", true), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        for (std::uint32_t i = 0; !stop.load(); ++i) {
            dcs::write_record(0, "c", i, {1, 0});
        }
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dcs::write_record(0, "c", 0u, {2, 0});
            ::_exit(::close(fd) == 0 ? 0 : 1);
        }
        // A pidfd becomes readable when the process ends, which allows a wait limited to ten
        // seconds where plain waitpid would block on a hung child.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        ASSERT_GE(pidfd, 0);
        pollfd p{pidfd, POLLIN, 0};
        const bool ended = ::poll(&p, 1, 10000) == 1;
        ::close(pidfd);
        // Killing a hung child first ensures that the waitpid below returns and leaves no zombie.
        if (!ended) {
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(ended) << "child " << round << " hung";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    stop = true;
    writer.join();
}

}  // namespace
