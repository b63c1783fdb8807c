// The stored-properties format: what << writes, what >> restores, and the contents it
// refuses without restoring anything.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_interfaces.h"

namespace {

using ombrix::Value;

// Each test gives an object the hand-built settings interface, passes its properties through the
// text form with the stream operators and compares them by index. The index follows the order in
// which settings_state pushes them: 0 Ready, 1 Level, 2 Mirror, 3 Gain. saved() returns the whole
// text, so that it can be compared byte for byte. Restoring goes into a fresh object, where
// is_written tells a restored value from a default.
std::string saved(const ombrix::Object& object) {
    std::ostringstream out;
    out << object;
    return out.str();
}

TEST(StoreFormatTest, WritesTheWrittenSettingsAndRestoresThemExactly) {
    ombrix::Object object;
    auto* settings = ombrix_test::add_settings(object);
    // Level has a default of 0.25 but was not written, so it gets no line.
    EXPECT_EQ(saved(object), "ombrix-properties 1\nend\n");

    settings->set_value(1, 0.1);
    settings->set_value(2, true);
    // A fixed six-digit form would turn this into -0.000000; the text must read back to the
    // identical double.
    settings->set_value(3, -1e-300);
    EXPECT_EQ(saved(object),
              "ombrix-properties 1\n"
              "com.example.Settings Level d 0.1\n"
              "com.example.Settings Mirror b true\n"
              "com.example.Settings Gain d -1e-300\n"
              "end\n");

    ombrix::Object restored;
    // Level starts at 0.75 here, so finding 0.1 below shows that the stored text replaced this
    // object's own default.
    auto* again = ombrix_test::add_settings(restored, 0.75);
    std::istringstream in(saved(object));
    in >> restored;
    EXPECT_FALSE(in.fail());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(again->value(i), settings->value(i)) << i;
    }
    // Ready is equal in both objects through its default alone; restoring must not mark it as
    // written.
    EXPECT_FALSE(again->is_written(0));
}

TEST(StoreFormatTest, AnUnreadableStreamIsAStreamFailure) {
    ombrix::Object object;
    ombrix_test::add_settings(object);
    std::ifstream missing("/nonexistent/stored");
    EXPECT_THROW(missing >> object, std::ios_base::failure);
}

TEST(StoreFormatTest, RefusesFaultyContentAndRestoresNothing) {
    // Its Mirror line is valid, so a reader that applied lines as it went would leave Mirror
    // written and fail the check after the catch.
    const std::string good_first = "ombrix-properties 1\ncom.example.Settings Mirror b true\n";
    // The nul case passes its length because a plain literal would end at the nul: 32 characters,
    // the nul, a line end, "end" and a line end make 38.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"other header", "hello\nend\n"},
        {"other version", "ombrix-properties 2\nend\n"},
        {"cut before the end", good_first},
        {"cut inside a line", good_first + "com.example.Settings Level d 0."},
        {"no line end", good_first + "end"},
        {"after the end", good_first + "end\nend\n"},
        {"three fields", good_first + "com.example.Settings Level 0.5\nend\n"},
        {"double space", good_first + "com.example.Settings  Level d 0.5\nend\n"},
        {"wrong type", good_first + "com.example.Settings Level b true\nend\n"},
        {"long type", good_first + "com.example.Settings Level dd 0.5\nend\n"},
        {"bad double", good_first + "com.example.Settings Level d 0.5x\nend\n"},
        {"empty double", good_first + "com.example.Settings Level d \nend\n"},
        {"bad bool", good_first + "com.example.Settings Mirror b 1\nend\n"},
        {"out of range", good_first + "com.example.Settings Level d 1.5\nend\n"},
        {"nan in range", good_first + "com.example.Settings Level d nan\nend\n"},
        {"twice", good_first + "com.example.Settings Mirror b false\nend\n"},
        {"flag property", good_first + "com.example.Settings Ready b false\nend\n"},
        {"nul byte", good_first + std::string("com.example.Settings Level d 0.5\0\nend\n", 38)},
        {"too large", good_first + std::string(70000, '#') + "\nend\n"},
    };
    for (const auto& c : cases) {
        ombrix::Object object;
        auto* settings = ombrix_test::add_settings(object);
        std::istringstream in(c.content);
        try {
            in >> object;
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ombrix::exception& e) {
            EXPECT_NE(e.text(), std::string()) << c.what;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_FALSE(settings->is_written(i)) << c.what << " restored " << i;
        }
    }
}

TEST(StoreFormatTest, SkipsPropertiesTheObjectDoesNotHave) {
    ombrix::Object object;
    auto* settings = ombrix_test::add_settings(object);
    std::istringstream in(
        "ombrix-properties 1\n"
        "com.example.Gone Level d 7\n"
        "com.example.Settings Retired b true\n"
        "com.example.Settings Level d 1\n"
        "end\n");
    in >> object;
    // "1" has no decimal point and still reads as a double, and it equals the upper bound of
    // Level's range 0.0 to 1.0, which is included.
    EXPECT_EQ(settings->value(1), Value(1.0));
}

}  // namespace
