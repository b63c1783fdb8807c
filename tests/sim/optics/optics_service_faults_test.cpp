// The optics service simulator when its own handlers fail: a system error (no descriptor
// left for a handle's socket pair) is answered with that errno's D-Bus error, on time or
// delayed, and the simulator goes on serving.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "bus_connection.h"
#include "optics_service.h"
#include "private_bus.h"
#include "vistrel/bus.h"

namespace {

using namespace std::chrono_literals;

// While it lives, this process can open no descriptor (every number below the limit is
// taken); the limit is put back after.
class NoDescriptorLeft {
  public:
    NoDescriptorLeft() {
        const int lowest = ::fcntl(0, F_DUPFD, 0);
        ::close(lowest);
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    bool ok_ = false;
};

class OpticsServiceFaultsTest : public ::testing::Test {
  protected:
    // Asks for a dioptre handle: the errno of the error answered, 0 for a handle.
    int ask_for_handle() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* raw = nullptr;
        const int r =
            sd_bus_call_method(client_.get(), service_.name().c_str(), service_.path().c_str(),
                               "com.velk.Focus1", "GetDioptreHandle", &error, &raw, "");
        const Vistrel::MessagePtr reply(raw);
        const int answered = r < 0 ? sd_bus_error_get_errno(&error) : 0;
        last_error_ = error.name != nullptr ? error.name : "";
        sd_bus_error_free(&error);
        if (r >= 0) {
            int fd = -1;
            EXPECT_GT(sd_bus_message_read(reply.get(), "h", &fd), 0);
            EXPECT_GE(fd, 0);
        }
        return answered;
    }

    sim::PrivateBus bus_;
    sim::OpticsService service_{bus_.address()};
    Vistrel::BusPtr client_ = sim::connect_bus(bus_.address());
    std::string last_error_;
};

TEST_F(OpticsServiceFaultsTest, ASystemErrorIsAnsweredWithItsErrno) {
    ASSERT_EQ(ask_for_handle(), 0);
    {
        const NoDescriptorLeft shortage;
        ASSERT_TRUE(shortage.ok());
        EXPECT_EQ(ask_for_handle(), EMFILE) << last_error_;
    }
    EXPECT_EQ(last_error_, "System.Error.EMFILE");
    EXPECT_EQ(ask_for_handle(), 0);
}

// The answer given after a delay fails the same way; the simulator's thread lives on.
TEST_F(OpticsServiceFaultsTest, ADelayedAnswerThatThrowsLeavesTheSimulatorServing) {
    service_.delay("com.velk.Focus1.GetDioptreHandle", 50ms);
    {
        const NoDescriptorLeft shortage;
        ASSERT_TRUE(shortage.ok());
        EXPECT_EQ(ask_for_handle(), EMFILE) << last_error_;
    }
    EXPECT_EQ(ask_for_handle(), 0);
    service_.clear_faults();
    EXPECT_EQ(ask_for_handle(), 0);
    EXPECT_GE(service_.calls("com.velk.Focus1.GetDioptreHandle"), 3u);
}

}  // namespace
