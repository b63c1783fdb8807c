// The positioning simulator as a plain client sees it: its property, its change signals
// and its fault modes.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_connection.h"
#include "positioning_service.h"
#include "private_bus.h"

namespace {

using sim::PositioningService;

// Strings read out of the reply point into it, so they last no longer than the Answer that owns
// it.
struct Answer {
    std::string error;  // D-Bus error name, empty on success
    Vistrel::MessagePtr reply;
};

class PositioningSimTest : public ::testing::Test {
  protected:
    // The types must fit the arguments: "ss" with a property, "s" without one. sd-bus takes them
    // from a variable argument list, so "ss" with a null property would make it read an argument
    // that was never passed.
    Answer call(const char* member, const char* types, const char* property = nullptr,
                int channel = 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* raw = nullptr;
        const std::string path = sim::auto_rotation_path(channel);
        int r = property != nullptr
                    ? sd_bus_call_method(client_.get(), sim::kPositioningName, path.c_str(),
                                         "org.freedesktop.DBus.Properties", member, &error, &raw,
                                         types, sim::kPositioningInterface, property)
                    : sd_bus_call_method(client_.get(), sim::kPositioningName, path.c_str(),
                                         "org.freedesktop.DBus.Properties", member, &error, &raw,
                                         types, sim::kPositioningInterface);
        // The name is copied here because sd_bus_error_free() below releases it. The message
        // passes to the MessagePtr, which drops it with the Answer.
        Answer a{r < 0 && error.name != nullptr ? error.name : "", Vistrel::MessagePtr(raw)};
        // A failure without a D-Bus error name must still differ from success, so r = -110 becomes
        // "errno 110".
        if (r < 0 && a.error.empty()) {
            a.error = "errno " + std::to_string(-r);
        }
        sd_bus_error_free(&error);
        return a;
    }

    // The value of a successful Get, or -1000 when the reply holds no int variant.
    int get() {
        Answer a = call("Get", "ss", sim::kAutoRotationProperty);
        EXPECT_EQ(a.error, "");
        int value = -1000;
        if (a.reply && sd_bus_message_read(a.reply.get(), "v", "i", &value) <= 0) {
            return -1000;
        }
        return value;
    }

    // What is kept of one signal. The texts are copied, as those sd-bus hands out belong to the
    // message, which may be gone once the handler returns.
    struct Seen {
        std::string sender;
        std::string signature;
        std::string path;
        std::vector<int> values;  // AutoRotation values carried
    };

    // Static because sd-bus takes a plain function pointer; userdata is the seen_ vector that
    // watch() passes. Signals of any shape are recorded, so a test can count the malformed ones
    // too.
    static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* seen = static_cast<std::vector<Seen>*>(userdata);
        Seen s{sd_bus_message_get_sender(m),
               sd_bus_message_get_signature(m, 1),
               sd_bus_message_get_path(m),
               {}};
        // Other signatures are kept with no values, since the typed reads below would not fit
        // their contents.
        if (s.signature == "sa{sv}as") {
            const char* interface = nullptr;
            sd_bus_message_read(m, "s", &interface);
            sd_bus_message_enter_container(m, 'a', "{sv}");
            // Entering gives 0 at the end of the array, which ends the loop. Each entry has to be
            // left again before the next can be entered.
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                int value = 0;
                sd_bus_message_read(m, "s", &key);
                // A matching key whose variant holds no int also lands in the else branch. The
                // variant is skipped whole there, because sd-bus will not leave an entry that has
                // unread contents.
                if (std::string(key) == sim::kAutoRotationProperty &&
                    sd_bus_message_read(m, "v", "i", &value) > 0) {
                    s.values.push_back(value);
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
        }
        seen->push_back(std::move(s));
        // 0 lets sd-bus offer the message to further handlers; a positive value would end its
        // handling here.
        return 0;
    }

    // Call this before the signals of interest are sent: sd_bus_add_match() waits for the daemon
    // to take the rule, so later ones are caught and earlier ones are lost. The rule names no
    // sender, which is why a forged signal arrives as well.
    void watch(int channel = 0) {
        const std::string rule =
            "type='signal',interface='org.freedesktop.DBus.Properties',path='" +
            sim::auto_rotation_path(channel) + "',member='PropertiesChanged'";
        sd_bus_slot* slot = nullptr;
        ASSERT_GE(sd_bus_add_match(client_.get(), &slot, rule.c_str(), on_signal, &seen_), 0);
        // The match lasts as long as its slot is held. A second watch() replaces the first.
        match_.reset(slot);
    }

    // Signals sent before this call have reached our socket already (the simulator waits
    // for the daemon to route them), so draining what is readable is enough.
    void drain() {
        // sd_bus_process() handles one message at a time and gives 0 when none is left. The 5
        // seconds bound the loop should messages keep coming.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sd_bus_process(client_.get(), nullptr) > 0 &&
               std::chrono::steady_clock::now() < deadline) {
        }
    }

    // The bus comes first because the client connects to its address while being built.
    // Destruction runs the other way, so the match and the connection go before the bus they use.
    sim::PrivateBus bus_;
    Vistrel::BusPtr client_ = sim::connect_bus(bus_.address());
    Vistrel::SlotPtr match_;
    std::vector<Seen> seen_;
};

TEST_F(PositioningSimTest, ServesValueAndSignalsChanges) {
    // Both channels start at 90. get() reads channel 0 and watch(3) listens to channel 3, so the
    // two can be told apart below.
    PositioningService service(bus_.address(), {.channels = {0, 3}, .value = 90});
    EXPECT_EQ(get(), 90);
    watch(3);

    service.set_value(3, 180);
    service.set_value(3, 180);  // the same value is signalled again
    service.set_value(0, 270);  // another object: not matched
    drain();
    // Three values were set with a signal; the one for channel 0 has another path, which leaves
    // two. ASSERT_EQ stops here if the count is off.
    ASSERT_EQ(seen_.size(), 2u);
    for (const auto& s : seen_) {
        EXPECT_EQ(s.sender, service.unique_name());
        EXPECT_EQ(s.path, "/com/velk/Positioning/AutoRotation/3");
        EXPECT_EQ(s.values, std::vector<int>{180});
    }
    EXPECT_EQ(service.value(3), 180);
    EXPECT_EQ(get(), 270);

    Answer all = call("GetAll", "s");
    ASSERT_EQ(all.error, "");
    int value = 0;
    const char* key = nullptr;
    // Reads an array of exactly one entry, so a further property in the reply would make the read
    // fail.
    ASSERT_GT(sd_bus_message_read(all.reply.get(), "a{sv}", 1, &key, "i", &value), 0);
    EXPECT_STREQ(key, "AutoRotation");
    EXPECT_EQ(value, 270);
    // Two calls of get() and one GetAll so far: GetAll counts as a read too.
    EXPECT_EQ(service.get_calls(), 3u);

    // Changes what Get answers without telling anyone: still 2 signals seen, yet get() gives 5.
    service.set_value_quietly(0, 5);
    drain();
    EXPECT_EQ(seen_.size(), 2u);
    EXPECT_EQ(get(), 5);
    // Channel 7 is not among the {0, 3} this service was made with.
    EXPECT_THROW(service.set_value(7, 1), std::invalid_argument);
}

TEST_F(PositioningSimTest, RefusesWhatItDoesNotServe) {
    PositioningService service(bus_.address());
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    // Made by hand because call() passes strings alone, while Set needs a variant: signature
    // "ssv", then the variant's type "i" and its value 5.
    int r =
        sd_bus_call_method(client_.get(), sim::kPositioningName, sim::auto_rotation_path(0).c_str(),
                           "org.freedesktop.DBus.Properties", "Set", &error, &raw, "ssv",
                           sim::kPositioningInterface, sim::kAutoRotationProperty, "i", 5);
    Vistrel::MessagePtr reply(raw);
    EXPECT_LT(r, 0);
    EXPECT_TRUE(sd_bus_error_has_name(&error, SD_BUS_ERROR_PROPERTY_READ_ONLY));
    sd_bus_error_free(&error);
    EXPECT_EQ(call("Get", "ss", "Speed").error, "org.freedesktop.DBus.Error.UnknownProperty");
    // Channel 1 has no object under the default options, so the path is refused before the
    // property matters.
    EXPECT_EQ(call("Get", "ss", sim::kAutoRotationProperty, 1).error,
              "org.freedesktop.DBus.Error.UnknownObject");
    // The refused Set of 5 left the starting value in place.
    EXPECT_EQ(get(), 0);
}

// Each fault mode replaces the one before it and lasts until the next call, so the order of the
// blocks does not matter except for the last, which shows that normal answers come back.
TEST_F(PositioningSimTest, ReplyFaults) {
    PositioningService service(bus_.address());

    service.reply_error("org.freedesktop.DBus.Error.AccessDenied", "not for you");
    EXPECT_EQ(call("Get", "ss", sim::kAutoRotationProperty).error,
              "org.freedesktop.DBus.Error.AccessDenied");

    service.reply_without_value();
    // A successful reply with an empty body: no error to see, and the signature alone shows that
    // the value is absent.
    Answer empty = call("Get", "ss", sim::kAutoRotationProperty);
    ASSERT_EQ(empty.error, "");
    EXPECT_STREQ(sd_bus_message_get_signature(empty.reply.get(), 1), "");

    service.reply_wrong_type();
    Answer text = call("Get", "ss", sim::kAutoRotationProperty);
    ASSERT_EQ(text.error, "");
    const char* contents = nullptr;
    // Peeking gives the type inside the variant without entering it: "s" where an int is expected.
    ASSERT_GT(sd_bus_message_peek_type(text.reply.get(), nullptr, &contents), 0);
    EXPECT_STREQ(contents, "s");

    service.reply_normally();
    EXPECT_EQ(get(), 0);
}

TEST_F(PositioningSimTest, SignalFaultsAndForgery) {
    PositioningService service(bus_.address());
    // Has its own connection, so the daemon stamps its signals with a unique name other than the
    // service's.
    sim::ForgedSender forger(bus_.address());
    watch();

    service.emit_other_properties(0);
    service.emit_wrong_type(0);
    service.emit_invalidated(0);
    service.emit_malformed(0, PositioningService::Malformed::no_arguments);
    service.emit_malformed(0, PositioningService::Malformed::interface_only);
    service.emit_malformed(0, PositioningService::Malformed::int_first);
    service.emit_malformed(0, PositioningService::Malformed::other_dictionary);
    forger.emit_value(0, 42);
    drain();

    // One signature for each of the eight signals above, in the order sent. The first three and
    // the last are of the proper form, so for those the contents or the sender make the
    // difference.
    const std::vector<std::string> signatures = {"sa{sv}as", "sa{sv}as", "sa{sv}as", "",
                                                 "s",        "ia{sv}as", "sa{si}as", "sa{sv}as"};
    ASSERT_EQ(seen_.size(), signatures.size());
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        EXPECT_EQ(seen_[i].signature, signatures[i]) << i;
    }
    // Leaves out the last signal, the forged one. Writing i + 1 < size() avoids size() - 1, which
    // would wrap round on an empty vector.
    for (std::size_t i = 0; i + 1 < seen_.size(); ++i) {
        EXPECT_TRUE(seen_[i].values.empty()) << i;
        EXPECT_EQ(seen_[i].sender, service.unique_name()) << i;
    }
    // The forged signal carries a proper value, 42, and differs from a real one in its sender
    // alone; the service's own value stays 0.
    EXPECT_EQ(seen_.back().values, std::vector<int>{42});
    EXPECT_EQ(seen_.back().sender, forger.unique_name());
    EXPECT_NE(forger.unique_name(), service.unique_name());
    EXPECT_EQ(get(), 0);
}

TEST_F(PositioningSimTest, OffTheBus) {
    // The service runs without owning its name. Calls go to that name, so the daemon itself
    // answers ServiceUnknown until take_name(), and again after release_name().
    PositioningService service(bus_.address(), {.on_bus = false});
    EXPECT_EQ(call("Get", "ss", sim::kAutoRotationProperty).error,
              "org.freedesktop.DBus.Error.ServiceUnknown");
    service.take_name();
    EXPECT_EQ(get(), 0);
    service.release_name();
    EXPECT_EQ(call("Get", "ss", sim::kAutoRotationProperty).error,
              "org.freedesktop.DBus.Error.ServiceUnknown");
}

}  // namespace
