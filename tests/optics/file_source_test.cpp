// The optics data source interface and the file source, with the correction-data folder
// served by the firmware stand-in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "file_optics_data_source.h"
#include "firmware_standin/control.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The vtable slot of a virtual member function: the Itanium ABI stores 1 + its byte offset
// in the vtable in the pointer-to-member; its ARM form stores the offset alone and marks
// "virtual" in the low bit of the adjustment word instead.
template <typename F>
std::ptrdiff_t slot_of(F member) {
    // The memcpy below reads exactly two words, so a pointer-to-member of another size stops the
    // build here instead of yielding a meaningless slot.
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
#if defined(__aarch64__) || defined(__arm__)
    EXPECT_EQ(words[1] & 1, 1) << "not a virtual member";
    // Dividing by the pointer size turns the byte offset into an index: with 8-byte pointers,
    // offset 16 is slot 2.
    return words[0] / static_cast<std::ptrdiff_t>(sizeof(void*));
#else
    EXPECT_EQ(words[0] & 1, 1) << "not a virtual member";
    // Taking off the 1 restores the byte offset first: a stored 17 becomes 16, and 16 / 8 is slot
    // 2.
    return (words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
#endif
}

TEST(OpticsDataSourceInterface, OperationsSitInTheirSlots) {
    using S = OpticsDataSource;
    // The order of this list is the contract. Inserting, removing or reordering a virtual function
    // shifts the slots after it, which breaks code compiled against the earlier layout.
    const std::ptrdiff_t slots[] = {
        slot_of(&S::getControllableFocus),
        slot_of(&S::getControllableDayNight),
        slot_of(&S::getResetReady),
        slot_of(&S::getMagnification),
        slot_of(&S::getMaxMagnification),
        slot_of(&S::getIsDay),
        slot_of(&S::getDayNightMode),
        slot_of(&S::getLightMeasure),
        slot_of(&S::getDioptreHandle),
        slot_of(&S::getFNumberHandle),
        slot_of(&S::getLightMeasureHandle),
        slot_of(&S::getCalibrationDataPath),
        slot_of(&S::getOpticsName),
        slot_of(&S::getIrisType),
        slot_of(&S::getMinDioptre),
        slot_of(&S::getMaxDioptre),
        slot_of(&S::getCurrentLensId),
        slot_of(&S::getZoomTraceEnabled),
        slot_of(&S::probe),
        slot_of(&S::startListening),
        slot_of(&S::stopListening),
    };
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        // Two slots precede the first operation, which is what the Itanium ABI gives a virtual
        // destructor declared first: one entry for the complete and one for the deleting form.
        // Operation 0 therefore sits in slot 2 and operation 20 in slot 22.
        EXPECT_EQ(slots[i], static_cast<std::ptrdiff_t>(i + 2)) << "operation " << i;
    }
    using L = OpticsEventListener;
    const std::ptrdiff_t listener[] = {
        slot_of(&L::onDayNightChanged),      slot_of(&L::onFocusResetDone),
        slot_of(&L::onDayNightModeChanged),  slot_of(&L::onResetStatusChanged),
        slot_of(&L::onCurrentLensIdChanged), slot_of(&L::onZoomTraceChanged),
    };
    for (std::size_t i = 0; i < std::size(listener); ++i) {
        EXPECT_EQ(listener[i], static_cast<std::ptrdiff_t>(i + 2)) << "listener operation " << i;
    }
}

class FileSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        firmware_standin::reset();
        firmware_standin::set_root(root_.string());
    }
    // Leaves no root, in-memory entry or forced failure behind for the next test in this process.
    void TearDown() override { firmware_standin::reset(); }
    // The name goes into the file name unescaped. A stream that cannot open its file does not
    // throw by default, so a name with a slash whose folder is missing creates nothing.
    void put_file(const std::string& name) {
        std::ofstream(root_ / ("correction_data_" + name + ".json")) << "{}";
    }

    // Has to stay declared before root_, which is initialised from it.
    const vistrel_test::TempDir folder_{"optics-firmware"};
    const fs::path root_ = folder_.path();
    FileOpticsDataSource source_;
};

TEST_F(FileSourceTest, FreshSourceProbesTheFixedRecord) {
    // Fields not assigned below keep the defaults of OpticsInfo, so the comparison covers those as
    // well.
    OpticsInfo expected;
    expected.motorized_focus = true;
    expected.ir_cut = true;
    expected.p_iris = true;
    expected.current_ir_cut = true;
    expected.day_night_mode = "auto";
    expected.magnification = 1.0;
    expected.max_magnification = 80.0;
    expected.reset_ready = true;
    // This is the double nearest to 10/3, compared exactly rather than within a tolerance.
    expected.max_dioptre = 3.3333333333333335;
    expected.zoom_trace_enabled = true;
    EXPECT_EQ(source_.probe(), expected);
    EXPECT_EQ(source_.probe().max_dioptre, 3.3333333333333335);
}

TEST_F(FileSourceTest, EveryQueryButNameAndPathAnswersNothing) {
    // An optional converts to whether it holds a value, so an answer of "false" would fail here
    // just as "true" would; the queries must be empty.
    EXPECT_FALSE(source_.getControllableFocus());
    EXPECT_FALSE(source_.getControllableDayNight());
    EXPECT_FALSE(source_.getResetReady());
    EXPECT_FALSE(source_.getMagnification());
    EXPECT_FALSE(source_.getMaxMagnification());
    EXPECT_FALSE(source_.getIsDay());
    EXPECT_FALSE(source_.getDayNightMode());
    EXPECT_FALSE(source_.getLightMeasure());
    EXPECT_FALSE(source_.getDioptreHandle());
    EXPECT_FALSE(source_.getFNumberHandle());
    EXPECT_FALSE(source_.getLightMeasureHandle());
    EXPECT_FALSE(source_.getIrisType());
    EXPECT_FALSE(source_.getMinDioptre());
    EXPECT_FALSE(source_.getMaxDioptre());
    EXPECT_FALSE(source_.getCurrentLensId());
    EXPECT_FALSE(source_.getZoomTraceEnabled());
    OpticsEventListener listener;
    // Nothing is asserted for this pair; both calls merely have to return when there are no events
    // to deliver.
    source_.startListening(listener);
    source_.stopListening();
}

TEST_F(FileSourceTest, InjectedMagnificationIsAnsweredButNotProbed) {
    source_.magnification = 2.5;
    source_.dioptre = 1.0;
    source_.f_number = 2.8;
    EXPECT_EQ(source_.getMagnification(), 2.5);
    // The injected 2.5 answers the direct query, while the probe keeps its fixed 1.0. Likewise an
    // injected dioptre does not turn into a limit.
    EXPECT_EQ(source_.probe().magnification, 1.0);
    EXPECT_FALSE(source_.getMinDioptre());
}

TEST_F(FileSourceTest, SettersReplaceEarlierValues) {
    source_.setOpticsName("A");
    source_.setOpticsName("B");
    source_.setCalibrationDataPath("/x");
    EXPECT_EQ(source_.getOpticsName(), "B");
    // The probe is not entirely fixed: the name and the path are filled in from what was set last.
    EXPECT_EQ(source_.probe().optics_name, "B");
    EXPECT_EQ(source_.probe().calibration_data_path, "/x");
}

TEST_F(FileSourceTest, NamesThatSetNeitherNameNorPath) {
    // Files are laid down for some of the refused names, so that a missing file cannot be the
    // reason for the empty answers below.
    put_file("lens A");
    put_file("");
    put_file("a/b");
    // A "/" could point the path out of the folder.
    for (const std::string name : {"", "lens A", " L1", "L1 ", "a/b", "../L1", "/L1"}) {
        // A new source for each name, so nothing accepted earlier can show up in a later round.
        FileOpticsDataSource source;
        source.applyOpticsName(name);
        EXPECT_FALSE(source.getOpticsName()) << '"' << name << '"';
        EXPECT_FALSE(source.getCalibrationDataPath()) << '"' << name << '"';
        // What the queries report as absent appears in the probe as an empty string.
        EXPECT_EQ(source.probe().optics_name, "");
        EXPECT_EQ(source.probe().calibration_data_path, "");
    }
    // Refused before the file system is asked.
    EXPECT_EQ(firmware_standin::calls(), 0u);
}

// "." and ".." only ever sit inside one file name, so they are names like any other.
TEST_F(FileSourceTest, DotNamesAreNamesLikeAnyOther) {
    put_file(".");
    const struct {
        const char* name;
        // A null path marks a name for which no file was placed: ".." would need
        // "correction_data_...json", so the name alone is set.
        const char* path;
    } cases[] = {{".", "/usr/lib/firmware/extra_optics_data/correction_data_..json"},
                 {"..", nullptr}};
    for (const auto& c : cases) {
        FileOpticsDataSource source;
        source.applyOpticsName(c.name);
        EXPECT_EQ(source.getOpticsName(), c.name);
        if (c.path != nullptr) {
            EXPECT_EQ(source.getCalibrationDataPath(), c.path) << c.name;
        } else {
            EXPECT_FALSE(source.getCalibrationDataPath()) << c.name;
        }
    }
}

TEST_F(FileSourceTest, NameWithoutFileSetsOnlyTheName) {
    source_.applyOpticsName("L1");
    EXPECT_EQ(source_.getOpticsName(), "L1");
    EXPECT_FALSE(source_.getCalibrationDataPath());
    // One status call settles the question; its answer of "absent" does not stop the name from
    // being kept.
    EXPECT_EQ(firmware_standin::calls(), 1u);
}

TEST_F(FileSourceTest, FileOrFolderOrLinkSetsThePath) {
    const std::string path = "/usr/lib/firmware/extra_optics_data/correction_data_L1.json";
    EXPECT_EQ(correction_data_path("L1"), path);

    put_file("L1");
    // Existence is all that counts, not the type: a folder with the right name sets the path too.
    fs::create_directory(root_ / "correction_data_D.json");
    fs::create_symlink(root_ / "correction_data_L1.json", root_ / "correction_data_K.json");
    // The status call follows links, so a link to a missing target counts as absent, while the
    // link K above resolves to the file of L1.
    fs::create_symlink(root_ / "nowhere", root_ / "correction_data_Dangling.json");
    const struct {
        const char* name;
        bool found;
    } cases[] = {{"L1", true}, {"D", true}, {"K", true}, {"Dangling", false}, {"L2", false}};
    for (const auto& c : cases) {
        FileOpticsDataSource source;
        source.applyOpticsName(c.name);
        EXPECT_EQ(source.getOpticsName(), c.name);
        if (c.found) {
            EXPECT_EQ(source.getCalibrationDataPath(), correction_data_path(c.name)) << c.name;
            EXPECT_EQ(source.probe().calibration_data_path, correction_data_path(c.name));
        } else {
            EXPECT_FALSE(source.getCalibrationDataPath()) << c.name;
        }
    }

    // Taken away again.
    fs::remove(root_ / "correction_data_L1.json");
    // The lookup happens when a name is applied, so a new source sees that the file has gone.
    FileOpticsDataSource source;
    source.applyOpticsName("L1");
    EXPECT_FALSE(source.getCalibrationDataPath());
}

TEST_F(FileSourceTest, EntriesInMemoryNeedNoFolder) {
    firmware_standin::set_root("");
    firmware_standin::add_entry("correction_data_M.json", S_IFREG);
    source_.applyOpticsName("M");
    EXPECT_EQ(source_.getCalibrationDataPath(), correction_data_path("M"));
    firmware_standin::remove_entry("correction_data_M.json");
    // source_ already holds the path from before the removal, so the absence is looked up with a
    // new source.
    FileOpticsDataSource again;
    again.applyOpticsName("M");
    EXPECT_FALSE(again.getCalibrationDataPath());
}

TEST_F(FileSourceTest, AFailedStatusCallPropagates) {
    put_file("L1");
    // Set while the file is present, so the error below cannot be mistaken for a missing file.
    firmware_standin::fail_with(EACCES);
    FileOpticsDataSource source;
    try {
        source.applyOpticsName("L1");
        FAIL() << "no error";
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EACCES, std::generic_category()));
        EXPECT_EQ(e.path1(), correction_data_path("L1"));
    }
    // An unknown status leaves the source untouched, unlike a missing file, after which the name
    // is kept.
    EXPECT_FALSE(source.getOpticsName());
    EXPECT_FALSE(source.getCalibrationDataPath());

    // A folder on the way that is not a folder counts as absence.
    firmware_standin::fail_with(ENOTDIR);
    // The source that just threw is used again, which shows that a failed call does not spoil it
    // for later names.
    source.applyOpticsName("L1");
    EXPECT_EQ(source.getOpticsName(), "L1");
    EXPECT_FALSE(source.getCalibrationDataPath());
}

TEST(FirmwareStandin, OtherPathsAndTheUnsetRootGoToTheRealCall) {
    firmware_standin::reset();
    const vistrel_test::TempDir other("optics-other");
    // The keyword is needed because stat names both the type and the function.
    struct stat status {};
    EXPECT_EQ(::stat(other.path().c_str(), &status), 0);
    // With the root unset the real call is made, so this expects a host that does not have the
    // folder.
    EXPECT_EQ(::stat("/usr/lib/firmware/extra_optics_data/", &status), -1);
    EXPECT_EQ(errno, ENOENT);
    // The forced failure applies to the firmware folder alone: the same call on the other folder
    // still succeeds.
    firmware_standin::fail_with(EIO);
    EXPECT_EQ(::stat(other.path().c_str(), &status), 0);
    firmware_standin::reset();
}

}  // namespace
