// ExposureAPI through a real client on the private bus: unknown values, the values of the
// latest record, refused arguments, and records that come with queued calls.

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "api_fixture.h"
#include "vistrel/records.h"

namespace {

// Calls the gain and exposure time methods over a private bus and compares the answers with the
// records fed to the block. `send` runs the host's loop until the reply is in, which suits plain
// questions. Where order matters, a call is started, queued on the block's descriptor without
// running the block, and then met by a new record in a single run. This shows whether the record
// or the call is handled first.
constexpr const char* interface = "com.velk.ExposureInfo";

class ExposureInfoApiTest : public api_test::ApiFixture {
  protected:
    // An error reply is reported and yields -1, a value no test expects. The body is read only for
    // a normal reply, because an error carries no double.
    double answer(const api_test::Reply& r) {
        EXPECT_EQ(r.error_name, "") << r.error_text;
        double d = -1;
        if (r.error_name.empty()) {
            EXPECT_GE(sd_bus_message_read(r.message.get(), "d", &d), 0);
        }
        return d;
    }
    // Takes the first descriptor port of the block. It is readable while calls are queued on it.
    int api_fd(vistrel_test::TestBlock& block) { return block.block().get_fdports_info().at(0).fd; }
};

TEST_F(ExposureInfoApiTest, AnswersUnknownThenTheLatestRecord) {
    auto block = host_.make("ExposureAPI", "exposure");
    int status = -1;
    // `__cxa_demangle` returns memory from `malloc`, hence `std::free` as the deleter. The block
    // is registered as ExposureAPI while its C++ class is ExposureInfoAPI.
    const std::unique_ptr<char, void (*)(void*)> type(
        abi::__cxa_demangle(typeid(block->block()).name(), nullptr, nullptr, &status), std::free);
    ASSERT_EQ(status, 0);
    EXPECT_STREQ(type.get(), "ExposureInfoAPI");
    for (const auto& [member, text] :
         {std::pair{"GetGain", "Gain is currently unknown, please try again later."},
          std::pair{"GetExposureTime",
                    "Exposure time is currently unknown, please try again later."}}) {
        api_test::Reply r = send(method("exposure_info", interface, member));
        EXPECT_EQ(r.error_name, "com.velk.Ombrix.Error.InvalidState") << member;
        // The text is a source position, then a colon and the message. Checking only the two ends
        // keeps the test independent of the line number.
        EXPECT_TRUE(r.error_text.starts_with("src/dbus_apis/exposure_info_api.cpp:"))
            << r.error_text;
        EXPECT_TRUE(r.error_text.ends_with(std::string(": ") + text)) << r.error_text;
    }

    block->set_input("exposure_in", sensor_exposure{0.01f, {2.0f}});
    block->run();
    // The answer is the float 0.01f widened to double for the exposure time, so the next check
    // expects 0.009999999776482582 and not 0.01.
    EXPECT_EQ(answer(send(method("exposure_info", interface, "GetGain"))), 2.0);
    EXPECT_EQ(answer(send(method("exposure_info", interface, "GetExposureTime"))),
              0.009999999776482582);

    Vistrel::MessagePtr with_arguments = method("exposure_info", interface, "GetGain");
    sd_bus_message_append(with_arguments.get(), "d", 1.0);
    api_test::Reply refused = send(with_arguments);
    EXPECT_EQ(refused.error_name, "com.velk.Ombrix.Error.InvalidArgument");
    EXPECT_TRUE(refused.error_text.ends_with(": Too many arguments for method"))
        << refused.error_text;

    // A later record replaces both; the first of several gains counts, with a warning.
    testing::internal::CaptureStderr();
    block->set_input("exposure_in", sensor_exposure{0.5f, {4.0f, 8.0f, 16.0f}});
    block->run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "read_scalar: reading container of size 3\n");
    EXPECT_EQ(answer(send(method("exposure_info", interface, "GetGain"))), 4.0);
    EXPECT_EQ(answer(send(method("exposure_info", interface, "GetExposureTime"))), 0.5);
}

TEST_F(ExposureInfoApiTest, ARecordThatComesWithAQueuedCallIsInItsAnswer) {
    auto block = host_.make("ExposureAPI", "exposure");
    auto reply = start(method("exposure_info", interface, "GetGain"));
    // Moves the call to the block's descriptor while no block runs. Otherwise it could be answered
    // with the unknown-value error before the record below is set.
    ASSERT_TRUE(queue_on(api_fd(*block)));
    block->set_input("exposure_in", sensor_exposure{0.01f, {3.0f}});
    block->fire_fd("api_fdport");
    // The record must be taken in before the queued calls are served in this run. The reverse
    // order would answer InvalidState instead of 3.0.
    block->run();
    EXPECT_FALSE(api_test::readable(api_fd(*block)));
    ASSERT_TRUE(wait(*reply));
    EXPECT_EQ(answer(*reply), 3.0);
}

TEST_F(ExposureInfoApiTest, AnEmptyGainVectorFailsTheRunBeforeAnythingChanges) {
    auto block = host_.make("ExposureAPI", "exposure");
    block->set_input("exposure_in", sensor_exposure{0.01f, {2.0f}});
    block->run();

    auto reply = start(method("exposure_info", interface, "GetExposureTime"));
    ASSERT_TRUE(queue_on(api_fd(*block)));
    // The exposure time 0.7 is valid and only the gain is missing. If it were stored before the
    // gain is read, the answer at the end would be 0.7 and not the old 0.01f.
    block->set_input("exposure_in", sensor_exposure{0.7f, {}});
    block->fire_fd("api_fdport");
    EXPECT_THROW(block->run(), std::out_of_range);
    // The queued call waits for the next run, and sees the old values.
    EXPECT_TRUE(api_test::readable(api_fd(*block)));
    // Waiting runs the host's loop, which activates the block again for the call still queued.
    ASSERT_TRUE(wait(*reply));
    EXPECT_EQ(answer(*reply), 0.009999999776482582);
}

TEST_F(ExposureInfoApiTest, IsRefusedWithoutARegistryOrWithItsPathTaken) {
    auto first = host_.make("ExposureAPI", "first");
    // The object path does not depend on the block's name, so a second instance collides with the
    // first while that one is alive.
    EXPECT_THROW(host_.make("ExposureAPI", "second"), ombrix::invalid_argument);
    // Both the fixture's reference and the first block are gone before the third is built, which
    // then finds no registry.
    registry_.reset();
    first.reset();
    try {
        host_.make("ExposureAPI", "third");
        FAIL();
    } catch (const ombrix::internal_error& e) {
        EXPECT_EQ(e.message(), "Assertion failed: reg");
    }
}

}  // namespace
