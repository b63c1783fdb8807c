/*
 * Checks how a block's configuration gives out its values and what it remembers of being asked.
 * The tests fill a BlockConfiguration with set() and set_json(), read it through the typed
 * getters, and compare the value, the text of the ConfigurationError or the log of reads. Reading
 * a const object still adds to that log, and a copy adds to the log of the object it came from, so
 * the order of the reads in a test decides what the log must hold.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vistrel/configuration.h"

namespace {

using Vistrel::BlockConfiguration;
using Vistrel::ConfigurationError;

// One key of each plain type. Later tests count on "missing", "rate" and "exposure" being absent,
// and on every call giving an equal configuration.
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
    // The stored 3 wins over the default of 7, which is for absent keys.
    EXPECT_EQ(c.getInt("channel", 7), 3);
    EXPECT_EQ(c.getInt("missing", 7), 7);
    EXPECT_TRUE(c.getBool("enabled"));
    EXPECT_FALSE(c.getBool("missing", false));
    EXPECT_DOUBLE_EQ(c.getFloat("gain"), 2.5);
    EXPECT_DOUBLE_EQ(c.getFloat("channel"), 3.0);  // an int is a fine float
    EXPECT_EQ(c.getString("name"), "lens");
    EXPECT_EQ(c.getString("missing", "x"), "x");
}

// A default does not excuse a wrong type: reading the string "name" as a bool throws although true
// is given as the fallback.
TEST(ConfigurationTest, MissingOrMistypedKeysThrowNamingTheKey) {
    const BlockConfiguration c = sample();
    struct Case {
        const char* what;
        std::function<void()> read;
        const char* key;
    };
    // The expected keys include their quotes, so a message about "channelx" would not pass for one
    // about "channel".
    const Case cases[] = {
        {"missing int", [&] { c.getInt("channelx"); }, "\"channelx\""},
        {"int read as string", [&] { c.getString("channel"); }, "\"channel\""},
        {"float read as int", [&] { c.getInt("gain"); }, "\"gain\""},
        {"string read as bool, with default", [&] { c.getBool("name", true); }, "\"name\""},
        {"bool read as float", [&] { c.getFloat("enabled"); }, "\"enabled\""},
    };
    for (const auto& k : cases) {
        try {
            k.read();
            // Reached when the read returned. ADD_FAILURE records that and lets the remaining
            // cases run.
            ADD_FAILURE() << k.what << ": no exception";
        } catch (const ConfigurationError& e) {
            EXPECT_NE(std::string(e.what()).find(k.key), std::string::npos)
                << k.what << ": " << e.what();
        }
    }
}

// A file's array or object is kept as its text, yet it is no string, and a string of JSON
// is no array or object: each is refused in the words of every other type error.
TEST(ConfigurationTest, JsonAndStringsAreNotTakenForEachOther) {
    BlockConfiguration c;
    // "list" and "text" hold the same characters, so the kind noted when storing is all that can
    // tell them apart.
    c.set_json("list", "[1, 2]");
    c.set_json("map", "{}");
    c.set("text", "[1, 2]");
    EXPECT_EQ(c.getJson("list", "an array"), "[1, 2]");
    // The second argument says what is acceptable and is also quoted in the error: "{}" passes as
    // "an object or an array" but is refused below as "an array".
    EXPECT_EQ(c.getJson("map", "an object or an array"), "{}");
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { c.getString("list"); }, "configuration key \"list\" is an array, not a string"},
        {[&] { c.getString("map", "x"); }, "configuration key \"map\" is an object, not a string"},
        {[&] { c.getJson("text", "an array"); },
         "configuration key \"text\" is a string, not an array"},
        {[&] { c.getJson("map", "an array"); },
         "configuration key \"map\" is an object, not an array"},
        {[&] { c.getJson("missing", "an array"); }, "missing configuration key \"missing\""},
    };
    for (const auto& [read, message] : cases) {
        try {
            read();
            ADD_FAILURE() << message << ": no exception";
        } catch (const ConfigurationError& e) {
            // The whole message is compared, as text, because one side is a std::string.
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(ConfigurationTest, StringLiteralsAreStoredAsStrings) {
    BlockConfiguration c;
    // A const char* converts to bool more readily than to std::string under the overload rules, so
    // a literal could end up stored as true. The getBool() that throws below shows it did not.
    c.set("text", "literal");
    EXPECT_EQ(c.getString("text"), "literal");
    EXPECT_THROW(c.getBool("text"), ConfigurationError);
}

// The read log tells unused keys of a file apart and says what a block type asks for.
TEST(ConfigurationTest, ReadLogNotesEveryKeyAskedForWithTypeDefaultAndWhetherRequired) {
    using Read = BlockConfiguration::KeyRead;
    const BlockConfiguration c = sample();
    c.getInt("channel", 0);
    c.getString("name");
    c.getFloat("rate", 2.5);
    // has() gives false here, so the getBool() inside never runs and adds no entry of its own.
    if (c.has("exposure")) {
        c.getBool("exposure");
    }
    try {
        // Throws, yet the read is in the log all the same, as its last entry.
        c.getBool("missing");
    } catch (const ConfigurationError&) {
    }

    const auto& reads = c.reads();
    // Five entries for channel, name, rate, exposure and missing, in the order asked. ASSERT_EQ
    // guards the indexing below.
    ASSERT_EQ(reads.size(), 5u);
    EXPECT_EQ(reads[0].key, "channel");
    EXPECT_EQ(reads[0].type, Read::Type::integer);
    EXPECT_EQ(reads[0].fallback, BlockConfiguration::Value(0));
    EXPECT_FALSE(reads[0].required());
    EXPECT_EQ(reads[1].key, "name");
    EXPECT_EQ(reads[1].type, Read::Type::string);
    EXPECT_TRUE(reads[1].required());
    EXPECT_EQ(reads[2].fallback, BlockConfiguration::Value(2.5));
    EXPECT_EQ(reads[3].key, "exposure");
    // has() names no type, so its entry is logged as any.
    EXPECT_EQ(reads[3].type, Read::Type::any);
    EXPECT_FALSE(reads[3].required());  // checked with has() first
    EXPECT_EQ(reads[4].key, "missing");
    EXPECT_TRUE(reads[4].required());

    EXPECT_TRUE(c.was_read("name"));
    // "enabled" and "gain" are stored but nobody asked for them: this is how an unused key shows.
    EXPECT_FALSE(c.was_read("enabled"));
    EXPECT_FALSE(c.was_read("gain"));
}

TEST(ConfigurationTest, ACopySharesTheReadLogAndEqualityIgnoresIt) {
    BlockConfiguration parent = sample();
    const BlockConfiguration child = parent;  // as a superblock hands it to a child
    child.getInt("channel");
    EXPECT_TRUE(parent.was_read("channel"));
    // The parent has a read in its log and the fresh sample() has none, yet they compare equal.
    EXPECT_EQ(parent, sample());

    // Built on its own rather than copied, so it has a log of its own.
    BlockConfiguration other = sample();
    EXPECT_FALSE(other.was_read("channel"));
}

}  // namespace
