// SceneIntelligenceAPI through a real client on the private bus: what it serves, what it
// publishes on a tick, what it stores and restores, and the faults it refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "port_types.h"

namespace {

// Exercises a block that holds client-writable properties and turns them into one settings record.
// A write over the bus changes the served value at once, but the record is published and the
// properties are stored only when a trigger input runs the block. Construction loads the store,
// lets stored values override the configuration, and publishes the result without a tick. The
// tests follow this path with publication counts and the content of the store file, often deleting
// the file first so that an unwanted save would show. Blocks in one test must not overlap in time,
// as they serve the same object.
constexpr const char* background = "com.velk.BackgroundAppearance";
constexpr const char* scene = "com.velk.SceneIntelligence";
constexpr const char* object = "SceneIntelligence";

// Sets just the two keys that have no fallback. The usual values 0.25, 0.5, 0.75 and 1.0 are exact
// in float and double, so the tests can compare them with plain equality.
Vistrel::BlockConfiguration config(double mask_impact = 0.25) {
    Vistrel::BlockConfiguration c;
    c.set("available", true);
    c.set("default_mask_impact", mask_impact);
    return c;
}

class SmartApiBlockTest : public api_test::ApiFixture {
  protected:
    // The entry name is fixed and does not follow the block's name, so a block built later in the
    // same store directory finds what an earlier one saved.
    std::filesystem::path entry() const { return store_ / "scene-intelligence-api"; }
    // Gives an empty string if the entry does not exist.
    std::string stored() const {
        std::ifstream in(entry());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The directory is created here because the fixture starts without one. The temporary stream
    // closes at the end of its statement, so the content is complete before a block is built.
    void store(const std::string& content) {
        std::filesystem::create_directories(store_);
        std::ofstream(entry()) << content;
    }

    // The value travels as a variant whose inner type must match the property: `d` here, `b` in
    // the overload below. Callers need a real double or bool literal, since an integer would make
    // the call ambiguous.
    api_test::Reply set(const char* property, double value) {
        Vistrel::MessagePtr m = property_call(object, "Set", background, property);
        sd_bus_message_append(m.get(), "v", "d", value);
        return send(m);
    }
    api_test::Reply set(const char* property, bool value) {
        Vistrel::MessagePtr m = property_call(object, "Set", background, property);
        // sd-bus takes a boolean argument as an int, so the value is passed as 1 or 0.
        sd_bus_message_append(m.get(), "v", "b", value ? 1 : 0);
        return send(m);
    }
    // Returns -1, outside the valid range of 0 to 1, if the reply holds no double.
    double get_double(const char* property) {
        api_test::Reply r = send(property_call(object, "Get", background, property));
        double d = -1;
        EXPECT_GE(sd_bus_message_read(r.message.get(), "v", "d", &d), 0) << r.error_text;
        return d;
    }
    // The time is the same on each tick; the trigger alone makes the block compare and publish.
    void tick(vistrel_test::TestBlock& block) {
        block.set_input("trigger_in", frame_timestamp{1, 0});
        block.run();
    }
    static const background_appearance_settings& settings(vistrel_test::TestBlock& block) {
        return block.output<background_appearance_settings>("background_appearance_settings_out");
    }
    static std::size_t publications(vistrel_test::TestBlock& block) {
        return block.publications("background_appearance_settings_out");
    }
};

TEST_F(SmartApiBlockTest, ConstructionPublishesTheConfiguredDefaults) {
    Vistrel::BlockConfiguration c = config(0.75);
    c.set("invert_mask", false);
    c.set("saturation_reduction", true);
    c.set("enabled", false);
    auto block = host_.make("SceneIntelligenceAPI", "scene", c);
    // The keys are compared in the order the constructor asked for them. `sharpness_reduction` is
    // read although it was not set, and its fallback is true, as the published record shows.
    std::vector<std::string> read;
    for (const auto& r : c.reads()) {
        read.push_back(r.key);
    }
    EXPECT_EQ(read,
              (std::vector<std::string>{"available", "default_mask_impact", "invert_mask",
                                        "sharpness_reduction", "saturation_reduction", "enabled"}));
    // The count is already 1 before the first run, so later tests count their own publications
    // from there.
    EXPECT_EQ(publications(*block), 1u);
    const background_appearance_settings& s = settings(*block);
    EXPECT_TRUE(s.saturation_reduction);
    EXPECT_TRUE(s.sharpness_reduction);
    EXPECT_EQ(s.mask_impact, 0.75f);
    EXPECT_FALSE(s.invert_mask);
    EXPECT_FALSE(s.enabled);
    // A tick with nothing changed writes and stores nothing.
    tick(*block);
    // The record is compared with the published one, so an unchanged tick adds no publication and
    // creates no store entry.
    EXPECT_EQ(publications(*block), 1u);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(SmartApiBlockTest, TheMaskImpactDefaultMustLieInItsRange) {
    // Both ends of the range are allowed.
    for (double good : {0.0, 1.0}) {
        EXPECT_NO_THROW(host_.make("SceneIntelligenceAPI", "scene", config(good))) << good;
    }
    // NaN is listed because it compares false with everything: a check that only looked for values
    // below 0 or above 1 would let it through.
    for (double bad : {1.5, -0.5, 1e300, std::nan("")}) {
        try {
            host_.make("SceneIntelligenceAPI", "scene", config(bad));
            ADD_FAILURE() << bad;
        } catch (const ombrix::range_error& e) {
            EXPECT_EQ(e.message(), "Property 'MaskImpact': Default value out of range");
        }
    }
    // Leaves out one required key at a time; neither has a fallback.
    Vistrel::BlockConfiguration no_available;
    no_available.set("default_mask_impact", 0.5);
    EXPECT_ANY_THROW(host_.make("SceneIntelligenceAPI", "scene", no_available));
    Vistrel::BlockConfiguration no_default;
    no_default.set("available", true);
    EXPECT_ANY_THROW(host_.make("SceneIntelligenceAPI", "scene", no_default));
}

TEST_F(SmartApiBlockTest, AClientWriteIsPublishedOnTheNextTickAndStoredOnce) {
    auto block = host_.make("SceneIntelligenceAPI", "scene", config());
    EXPECT_EQ(set("MaskImpact", 0.5).error_name, "");
    // The client already reads 0.5 while the published record still has 0.25, because publishing
    // waits for the tick.
    EXPECT_EQ(get_double("MaskImpact"), 0.5);
    EXPECT_EQ(publications(*block), 1u);
    EXPECT_EQ(settings(*block).mask_impact, 0.25f);

    tick(*block);
    EXPECT_EQ(publications(*block), 2u);
    EXPECT_EQ(settings(*block).mask_impact, 0.5f);
    EXPECT_EQ(stored(),
              "ombrix-properties 1\n" + std::string(background) + " MaskImpact d 0.5\nend\n");

    // Later ticks neither publish nor store again.
    std::filesystem::remove(entry());
    tick(*block);
    tick(*block);
    EXPECT_EQ(publications(*block), 2u);
    EXPECT_FALSE(std::filesystem::exists(entry()));

    EXPECT_EQ(set("InvertMask", false).error_name, "");
    tick(*block);
    EXPECT_EQ(publications(*block), 3u);
    EXPECT_FALSE(settings(*block).invert_mask);
    // Searched instead of compared whole, since the entry also holds the earlier MaskImpact line.
    // The leading space and the newline pin the full name and value.
    EXPECT_NE(stored().find(" InvertMask b false\n"), std::string::npos) << stored();

    // Closer than a float can tell: the record is equal, so nothing happens.
    std::filesystem::remove(entry());
    // Neighbouring floats near 0.5 are more than 1e-8 apart, so 0.5 + 1e-12 becomes 0.5f in the
    // record. The property itself accepts the new double, yet the record decides whether to
    // publish and store.
    EXPECT_EQ(set("MaskImpact", 0.5 + 1e-12).error_name, "");
    tick(*block);
    EXPECT_EQ(publications(*block), 3u);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(SmartApiBlockTest, RefusedWritesChangeNothing) {
    auto block = host_.make("SceneIntelligenceAPI", "scene", config());
    api_test::Reply out_of_range = set("MaskImpact", 1.5);
    EXPECT_EQ(out_of_range.error_name, "com.velk.Ombrix.Error.RangeError");
    EXPECT_TRUE(out_of_range.error_text.ends_with(": Value out of range"))
        << out_of_range.error_text;
    // The old value is still served, so the range is checked before the property is assigned.
    EXPECT_EQ(get_double("MaskImpact"), 0.25);

    // Each interface has its own Available property, and both must refuse a write.
    for (const char* interface : {scene, background}) {
        Vistrel::MessagePtr m = property_call(object, "Set", interface, "Available");
        sd_bus_message_append(m.get(), "v", "b", 0);
        api_test::Reply r = send(m);
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.PropertyReadOnly") << interface;
    }
    tick(*block);
    EXPECT_EQ(publications(*block), 1u);
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(SmartApiBlockTest, GetAllAndIntrospectShowTheRealInterfaces) {
    auto block = host_.make("SceneIntelligenceAPI", "scene", config());
    api_test::Reply all = send(property_call(object, "GetAll", background));
    ASSERT_EQ(all.error_name, "");
    // The reply is a dictionary of names to variants. Entering an entry returns 0 once the array
    // is used up, which ends the loop.
    ASSERT_GE(sd_bus_message_enter_container(all.message.get(), 'a', "{sv}"), 0);
    std::string seen;
    while (sd_bus_message_enter_container(all.message.get(), 'e', "sv") > 0) {
        const char* name = nullptr;
        const char* type = nullptr;
        sd_bus_message_read(all.message.get(), "s", &name);
        // For a variant the third argument receives the signature of its content, such as `b` or
        // `d`. The value is then skipped, because sd-bus refuses to leave a container that has not
        // been read to its end.
        sd_bus_message_peek_type(all.message.get(), nullptr, &type);
        // Name and type point into the message, so they are copied into the string right away.
        seen += std::string(name) + ":" + type + " ";
        sd_bus_message_skip(all.message.get(), "v");
        sd_bus_message_exit_container(all.message.get());
    }
    // The order is part of the check. The property is called Enable on the bus, while its
    // configuration key is `enabled`.
    EXPECT_EQ(seen,
              "Available:b MaskImpact:d SaturationReduction:b SharpnessReduction:b InvertMask:b "
              "Enable:b ");

    api_test::Reply r = send(method(object, "org.freedesktop.DBus.Introspectable", "Introspect"));
    const char* xml = nullptr;
    ASSERT_GE(sd_bus_message_read(r.message.get(), "s", &xml), 0);
    const std::string text = xml;
    // The first two parts run across a line break, which ties each Available property to its own
    // interface; a search for the property alone could match either one twice.
    for (const char* part : {
             "<interface name=\"com.velk.SceneIntelligence\">\n"
             "  <property name=\"Available\" type=\"b\" access=\"read\">",
             "<interface name=\"com.velk.BackgroundAppearance\">\n"
             "  <property name=\"Available\" type=\"b\" access=\"read\">",
             "<property name=\"MaskImpact\" type=\"d\" access=\"readwrite\">",
             "<property name=\"Enable\" type=\"b\" access=\"readwrite\">",
         }) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
}

TEST_F(SmartApiBlockTest, ARestartRestoresWhatWasStoredOverNewDefaults) {
    {
        // The inner scope ends the first block, which frees its object path for the second. The
        // tick before that is what writes the store.
        auto block = host_.make("SceneIntelligenceAPI", "scene", config(0.25));
        set("MaskImpact", 0.5);
        set("SharpnessReduction", false);
        tick(*block);
    }
    // Each new default differs from what was stored or configured before: 0.75 against the stored
    // 0.5, true against the stored false, and `enabled` now false with nothing stored for it.
    Vistrel::BlockConfiguration changed = config(0.75);
    changed.set("sharpness_reduction", true);
    changed.set("enabled", false);
    auto block = host_.make("SceneIntelligenceAPI", "scene", changed);
    const background_appearance_settings& s = settings(*block);
    EXPECT_EQ(s.mask_impact, 0.5f);
    EXPECT_FALSE(s.sharpness_reduction);
    // Never written, so the new default applies.
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(get_double("MaskImpact"), 0.5);
    EXPECT_TRUE(host_.logs().empty());
}

TEST_F(SmartApiBlockTest, AFaultyStoreIsLoggedAndTheDefaultsHold) {
    const struct {
        const char* what;
        // In the garbage case the literal is split after `\x7f`, since a hex escape would
        // otherwise take the following E as another digit.
        std::string content;
        const char* text_end;
    } cases[] = {
        {"cut short", "ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 0.5\n",
         "Stored properties, line 2: cut short"},
        {"garbage",
         "\x7f"
         "ELF\x01\x02",
         "Stored properties, line 1: cut short"},
        {"out of range",
         "ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 1.5\nend\n",
         "Property 'MaskImpact': Stored value out of range"},
        {"bool as double", "ombrix-properties 1\ncom.velk.BackgroundAppearance Enable d 0\nend\n",
         "Stored properties, line 2: property 'Enable' is not of type 'd'"},
        {"Windows line ends",
         "ombrix-properties 1\r\ncom.velk.BackgroundAppearance MaskImpact d 0.5\r\nend\r\n",
         "Stored properties, line 1: carriage return at the end of the line"},
        {"one carriage return",
         "ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 0.5\r\nend\n",
         "Stored properties, line 2: carriage return at the end of the line"},
    };
    for (const auto& c : cases) {
        host_.clear_logs();
        // Loading happens during construction, so the faulty content has to be written first.
        store(c.content);
        auto block = host_.make("SceneIntelligenceAPI", "scene", config(0.25));
        ASSERT_EQ(host_.logs().size(), 1u) << c.what;
        const vistrel_test::LogEntry& log = host_.logs()[0];
        // A store that cannot be loaded gives one entry at level 3 and does not stop the block
        // from being built.
        EXPECT_EQ(log.level, 3) << c.what;
        EXPECT_TRUE(log.text.starts_with("scene failed to load stored properties src/") ||
                    log.text.starts_with("scene failed to load stored properties platform/"))
            << log.text;
        // Only the end is compared, because a source position stands before the message.
        EXPECT_TRUE(log.text.ends_with(c.text_end)) << c.what << ": " << log.text;
        // A faulty entry leaves the configured 0.25 in force, also where the line with 0.5 is well
        // formed and only the end is absent.
        EXPECT_EQ(settings(*block).mask_impact, 0.25f) << c.what;
        EXPECT_TRUE(settings(*block).enabled) << c.what;
    }
    // Nothing stored yet is no fault.
    std::filesystem::remove(entry());
    // The logs are cleared because the last faulty case left an entry there.
    host_.clear_logs();
    auto block = host_.make("SceneIntelligenceAPI", "scene", config(0.25));
    EXPECT_TRUE(host_.logs().empty());
}

TEST_F(SmartApiBlockTest, AFailedSaveIsLoggedAndTheRecordStillPublished) {
    auto block = host_.make("SceneIntelligenceAPI", "scene", config());
    // A folder where the entry should be: the new content cannot take its place.
    std::filesystem::remove_all(entry());
    // A directory at the entry's path makes the save fail whatever rights the test process has.
    // The parent directory is created along with it.
    std::filesystem::create_directories(entry());
    set("Enable", false);
    tick(*block);
    EXPECT_FALSE(settings(*block).enabled);
    // The count is 2 in spite of the failed save: storing is not a condition for publishing.
    EXPECT_EQ(publications(*block), 2u);
    EXPECT_EQ(host_.count_logs(2,
                               "Can't save scene properties:the store entry could not be "
                               "written"),
              1u);
    std::filesystem::remove(entry());
}

TEST_F(SmartApiBlockTest, WorkAndTickInOneRunPublishAtOnce) {
    auto block = host_.make("SceneIntelligenceAPI", "scene", config());
    Vistrel::MessagePtr m = property_call(object, "Set", background, "MaskImpact");
    sd_bus_message_append(m.get(), "v", "d", 1.0);
    // The call is started without waiting, because `send` would run the loop and let the block
    // handle the write in a run of its own.
    auto reply = start(m);
    ASSERT_TRUE(queue_on(block->block().get_fdports_info().at(0).fd));
    block->fire_fd("api_fdport");
    // Makes the descriptor and the trigger due in the same run. The write must be served before
    // the record is built; in the other order the count would stay at 1 and the value 1.0 would
    // wait for another tick.
    tick(*block);
    EXPECT_EQ(publications(*block), 2u);
    EXPECT_EQ(settings(*block).mask_impact, 1.0f);
    ASSERT_TRUE(wait(*reply));
    EXPECT_EQ(reply->error_name, "");
}

}  // namespace
