#include <gtest/gtest.h>

#include <functional>

#include "vistrel/configuration.h"

namespace {

using Vistrel::BlockConfiguration;
using Vistrel::ConfigurationError;

BlockConfiguration sample() {
    BlockConfiguration c;
    c.set("channel", 3);
    c.set("enabled", true);
    c.set("gain", 2.5);
    c.set("name", "lens");
    return c;
}

TEST(ConfigurationTest, GettersReturnStoredValuesAndDefaultsOnlyWhenMissing) {
    const BlockConfiguration c = sample();
    EXPECT_EQ(c.getInt("channel"), 3);
    EXPECT_EQ(c.getInt("channel", 7), 3);
    EXPECT_EQ(c.getInt("missing", 7), 7);
    EXPECT_TRUE(c.getBool("enabled"));
    EXPECT_FALSE(c.getBool("missing", false));
    EXPECT_DOUBLE_EQ(c.getFloat("gain"), 2.5);
    EXPECT_DOUBLE_EQ(c.getFloat("channel"), 3.0);  // an int is a fine float
    EXPECT_EQ(c.getString("name"), "lens");
    EXPECT_EQ(c.getString("missing", "x"), "x");
}

TEST(ConfigurationTest, MissingOrMistypedKeysThrowNamingTheKey) {
    const BlockConfiguration c = sample();
    struct Case {
        const char* what;
        std::function<void()> read;
        const char* key;
    };
    const Case cases[] = {
        {"missing int", [&] { c.getInt("channelx"); }, "'channelx'"},
        {"int read as string", [&] { c.getString("channel"); }, "'channel'"},
        {"float read as int", [&] { c.getInt("gain"); }, "'gain'"},
        {"string read as bool, with default", [&] { c.getBool("name", true); }, "'name'"},
        {"bool read as float", [&] { c.getFloat("enabled"); }, "'enabled'"},
    };
    for (const auto& k : cases) {
        try {
            k.read();
            ADD_FAILURE() << k.what << ": no exception";
        } catch (const ConfigurationError& e) {
            EXPECT_NE(std::string(e.what()).find(k.key), std::string::npos)
                << k.what << ": " << e.what();
        }
    }
}

TEST(ConfigurationTest, StringLiteralsAreStoredAsStrings) {
    BlockConfiguration c;
    c.set("text", "literal");
    EXPECT_EQ(c.getString("text"), "literal");
    EXPECT_THROW(c.getBool("text"), ConfigurationError);
}

}  // namespace
