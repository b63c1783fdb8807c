// Objects, their interfaces, properties, methods and executor, and how they register.

#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "ombrix/registry.h"
#include "test_interfaces.h"

namespace {

using ombrix::Value;
using ombrix::provider::InterfaceImplementationBase;

// A zero timeout returns at once, so the tests can also check that nothing is signalled.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Catches a method's answer.
struct Answer : ombrix::provider::MethodResult {
    void succeed(const Value& v) override { value = v; }
    // Copies both texts, so they can be checked after the call no matter how long the caller's
    // strings live.
    void fail(const char* name, const char* text) override {
        error_name = name;
        error_text = text;
    }
    // Stays empty on failure, which keeps a failed call apart from one that answered with a zero
    // or false value.
    std::optional<Value> value;
    std::string error_name;
    std::string error_text;
};

// The root is the only path that may end in a slash. Elsewhere each element needs at least one
// character, and only letters, digits and underscores are accepted.
TEST(ObjectPathTest, AcceptsOnlyObjectPaths) {
    const struct {
        const char* path;
        bool valid;
    } cases[] = {
        {"/", true},      {"/a", true},    {"/com/velk/api", true}, {"/A_9/b", true},
        {"", false},      {"a", false},    {"//a", false},          {"/a/", false},
        {"/a//b", false}, {"/a-b", false}, {"/a.b", false},         {"/a b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ombrix::ObjectPath::is_valid(c.path), c.valid) << c.path;
    }
    // The constructor applies the same rule but throws. message() gives the bare text, without the
    // source position that what() puts in front.
    try {
        ombrix::ObjectPath bad("no/slash");
        FAIL();
    } catch (const ombrix::invalid_argument& e) {
        EXPECT_EQ(e.message(), "String is not a valid ObjectPath");
    }
}

TEST(ExceptionTest, TextIsFileLineAndMessageAndEachIsAStandardException) {
    // The throw must stay exactly two lines below this one, because the expected text contains its
    // line number.
    const int line = __LINE__ + 2;
    try {
        throw ombrix::range_error("Out");
    } catch (const std::range_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(__FILE__) + ":" + std::to_string(line) + ": Out");
        // The exception was caught by its standard base, so this cast crosses over to the
        // framework's base and succeeds only if the thrown type derives from both.
        const auto* framework = dynamic_cast<const ombrix::exception*>(&e);
        ASSERT_NE(framework, nullptr);
        EXPECT_STREQ(framework->error_name(), "com.velk.Ombrix.Error.RangeError");
    }
    EXPECT_THROW(throw ombrix::invalid_argument("x"), std::invalid_argument);
    EXPECT_THROW(throw ombrix::invalid_state_error("x"), std::logic_error);
    EXPECT_THROW(throw ombrix::implement_me("x"), ombrix::exception);
    EXPECT_THROW(throw ombrix::internal_error("x"), std::exception);
}

TEST(PropertyTest, DefaultsAndWritesHoldToTheirRanges) {
    // Both ends of the range are included. Each value gets a new object because an interface can
    // be added to an object only once.
    for (double good : {0.0, 1.0, 0.5}) {
        ombrix::Object object;
        EXPECT_NO_THROW(ombrix_test::add_settings(object, good)) << good;
    }
    // NaN needs its own case: it compares false with everything, so a test for "below minimum or
    // above maximum" alone would let it through.
    for (double bad : {1.5, -0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
        ombrix::Object object;
        try {
            ombrix_test::add_settings(object, bad);
            ADD_FAILURE() << bad;
        } catch (const ombrix::range_error& e) {
            EXPECT_EQ(e.message(), "Property 'Level': Default value out of range");
        }
    }

    ombrix::Object object;
    InterfaceImplementationBase* settings = ombrix_test::add_settings(object);
    EXPECT_EQ(settings->value(1), Value(0.25));
    // The result tells whether the value changed: true for 0.25 to 1.0, false when 1.0 is written
    // again below.
    EXPECT_TRUE(settings->set_value(1, 1.0));
    EXPECT_EQ(settings->value(1), Value(1.0));
    EXPECT_FALSE(settings->set_value(1, 1.0));
    for (double bad : {1.5, std::nan(""), -std::numeric_limits<double>::infinity()}) {
        try {
            settings->set_value(1, bad);
            ADD_FAILURE() << bad;
        } catch (const ombrix::range_error& e) {
            EXPECT_EQ(e.message(), "Value out of range");
        }
        // A refused write must leave the last accepted value in place.
        EXPECT_EQ(settings->value(1), Value(1.0));
    }
    // Without ranges any double goes; the type must match.
    EXPECT_TRUE(settings->set_value(3, 1e300));
    // Index 2 is the boolean Mirror, so a double is refused. The refused attempt must not mark the
    // property as written either.
    EXPECT_THROW(settings->set_value(2, 1.0), ombrix::invalid_argument);
    EXPECT_FALSE(settings->is_written(2));
}

TEST(MethodTest, BoundMemberAnswersOrFailsWithItsError) {
    ombrix_test::Thing thing;
    InterfaceImplementationBase* settings = ombrix_test::add_settings(thing);
    const std::size_t index = *settings->find_method("GetReading");

    auto unknown = std::make_shared<Answer>();
    // The second argument is the signature of the call's arguments, empty for none. The answer is
    // there when the call returns, without any execute().
    settings->call_method(index, "", unknown);
    EXPECT_FALSE(unknown->value);
    EXPECT_EQ(unknown->error_name, "com.velk.Ombrix.Error.InvalidState");
    EXPECT_TRUE(unknown->error_text.ends_with(": Reading is currently unknown"))
        << unknown->error_text;
    // The position is that of the throw inside the header. The check needs the compiler to see
    // that file under a path that starts at the project root.
    EXPECT_TRUE(unknown->error_text.starts_with("tests/ombrix/test_interfaces.h:"))
        << unknown->error_text;

    thing.value = 2.5;
    auto known = std::make_shared<Answer>();
    settings->call_method(index, "", known);
    // 2.5 is exact as a float as well as a double, so no rounding gets in the way.
    EXPECT_EQ(known->value, Value(2.5));

    auto with_arguments = std::make_shared<Answer>();
    settings->call_method(index, "i", with_arguments);
    EXPECT_FALSE(with_arguments->value);
    EXPECT_EQ(with_arguments->error_name, "com.velk.Ombrix.Error.InvalidArgument");
    EXPECT_TRUE(with_arguments->error_text.ends_with(": Too many arguments for method"));
}

TEST(ExecutorTest, QueuedWorkSignalsAndExecuteDrainsTheDescriptor) {
    ombrix::Object object;
    const int fd = object.executor()->event_fd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    int runs = 0;
    object.executor()->post([&] {
        ++runs;
        // Work queued while executing waits for the next execute().
        object.executor()->post([&] { runs += 10; });
    });
    object.executor()->post([&] { ++runs; });
    EXPECT_TRUE(readable(fd));
    object.execute();
    // Both queued functions ran, 1 + 1 = 2. The nested one, which would add 10, has not.
    EXPECT_EQ(runs, 2);
    // The descriptor must signal again for the nested work, or a loop that waits on it would never
    // call execute() a second time.
    EXPECT_TRUE(readable(fd));
    object.execute();
    EXPECT_EQ(runs, 12);
    EXPECT_FALSE(readable(fd));
    // Executing with an empty queue returns without blocking and runs nothing twice.
    object.execute();
    EXPECT_EQ(runs, 12);
}

TEST(ObjectTest, InterfacesAreAddedOnceAndBeforeRegistration) {
    auto registry = std::make_shared<ombrix::API_Registry>();
    ombrix::Object object;
    ombrix_test::add_settings(object);
    EXPECT_THROW(object.check_can_add_interface("com.example.Settings"), ombrix::invalid_argument);
    EXPECT_NO_THROW(object.check_can_add_interface("com.example.Other"));
    registry->add_object(object, ombrix::ObjectPath("/x"));
    // The same name was accepted before registration, so only the registration can be the reason
    // for the refusal.
    EXPECT_THROW(object.check_can_add_interface("com.example.Other"), ombrix::invalid_argument);
}

TEST(RegistryTest, HelperComposesPathsAndRegistersUntilTheObjectGoes) {
    auto registry = std::make_shared<ombrix::API_Registry>();
    ombrix::install_global_helper(registry, ombrix::ObjectPath("/com/velk/api"));
    // This one reference is used through all the later installs, which change what the helper does
    // without replacing it. The helper is global, so the last install stays in effect after this
    // test.
    const auto& helper = ombrix::OmbrixHelper::global_helper();
    EXPECT_EQ(helper.object_path("Thing").str(), "/com/velk/api/Thing");
    // A leading slash marks an absolute path, and the base is not put in front of it.
    EXPECT_EQ(helper.object_path("/abs/Thing").str(), "/abs/Thing");
    EXPECT_THROW(helper.object_path("bad name"), ombrix::invalid_argument);
    {
        ombrix::Object object;
        helper.add_object(object, "Thing");
        EXPECT_EQ(registry->find_object("/com/velk/api/Thing"), &object);
        EXPECT_EQ(object.path().str(), "/com/velk/api/Thing");
        ombrix::Object other;
        // Refused because the path is taken. The next call uses a free path but fails since the
        // object is already registered.
        EXPECT_THROW(helper.add_object(other, "Thing"), ombrix::invalid_argument);
        EXPECT_THROW(helper.add_object(object, "Again"), ombrix::invalid_argument);
    }
    // Leaving the scope destroyed both objects, which removed the registered one. The refused
    // additions left no entry behind.
    EXPECT_EQ(registry->size(), 0u);

    // Without a base a relative name is no path.
    ombrix::install_global_helper(registry, ombrix::ObjectPath());
    try {
        ombrix::Object object;
        helper.add_object(object, "Thing");
        FAIL();
    } catch (const ombrix::invalid_argument& e) {
        EXPECT_EQ(e.message(), "String is not a valid ObjectPath");
    }

    // A registry that is gone (or was never installed).
    ombrix::install_global_helper(std::weak_ptr<ombrix::API_Registry>(),
                                  ombrix::ObjectPath("/com/velk/api"));
    try {
        ombrix::Object object;
        helper.add_object(object, "Thing");
        FAIL();
    } catch (const ombrix::internal_error& e) {
        EXPECT_EQ(e.message(), "Assertion failed: reg");
    }

    // A registry destroyed before its objects lets them go quietly.
    auto short_lived = std::make_shared<ombrix::API_Registry>();
    ombrix::Object survivor;
    short_lived->add_object(survivor, ombrix::ObjectPath("/s"));
    // Drops the only owner, so the registry is destroyed while its object is still alive. The
    // object's path is cleared, and its own destruction at the end of the test must cope without a
    // registry.
    short_lived.reset();
    EXPECT_TRUE(survivor.path().empty());
}

}  // namespace
