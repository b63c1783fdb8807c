// Size, alignment and every field offset of the records the plug-in exchanges: datacache
// records and the driver's requests and codes, and the records on its ports. The committed
// table is the same for x86-64 and arm64, so a build for either that lays one out
// differently fails here.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datacache/datacache.h"
#include "datacache/datacache_ioctl.h"
#include "exposure_writer.h"
#include "fov_reader.h"
#include "mae_writer.h"
#include "motion_stat_out.h"
#include "optics_inbound.h"
#include "opticsd_outbound.h"
#include "pan_tilt_readers.h"
#include "port_types.h"
#include "vistrel/records.h"

namespace {

// Collects the layout as text, one line per record, field or code. Lines keep the order of the
// calls, and that order matters because the test compares by position.
class Table {
  public:
    // For pt_pair this writes "pt_pair size 8 align 4". The type has to be given explicitly, since
    // no argument carries it.
    template <typename T>
    void record(const char* name) {
        line(std::string(name) + " size " + std::to_string(sizeof(T)) + " align " +
             std::to_string(alignof(T)));
    }
    // The two leading spaces mark the line as part of the record above it. The test relies on them
    // to tell field lines from the rest, so a record or code line must not start that way.
    void field(const char* name, std::size_t offset, std::size_t size) {
        line(std::string("  ") + name + " at " + std::to_string(offset) + " size " +
             std::to_string(size));
    }
    void code(const char* name, unsigned long value) {
        char text[32];
        // The `#` flag adds "0x" to every value but zero, which prints as plain "0". A 64-bit
        // value takes at most 18 characters, well within the buffer.
        std::snprintf(text, sizeof text, "%#lx", value);
        line(std::string(name) + " = " + text);
    }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    void line(std::string text) { lines_.push_back(std::move(text)); }
    std::vector<std::string> lines_;
};

// The name in the table is the type as spelled here, namespace included. Renaming a type therefore
// changes its line even when its layout stays the same. The three macros expect a local variable
// called `table`.
#define RECORD(T) table.record<T>(#T)
// sizeof(T::f) needs no object and gives the whole array for an array field: `values` of
// motion_stat_element is 6 bytes at offset 16.
#define FIELD(T, f) table.field(#f, offsetof(T, f), sizeof(T::f))
// `#c` keeps the constant's name while the second `c` gives its value, so the line shows both.
#define CODE(c) table.code(#c, c)

// Builds the table for the compiler and target in use. The entries are written by hand: a new
// field needs its own FIELD line, without which only a change in size or alignment would show.
// Adding or moving an entry needs the same change at the same place in the committed file.
Table layouts() {
    Table table;
    // The driver's interface.
    CODE(DATACACHE_IOC_REGISTER);
    CODE(DATACACHE_IOC_WRITE);
    CODE(DATACACHE_IOC_READ);
    CODE(DATACACHE_IOC_CREATE);
    CODE(DATACACHE_IOC_READ_CHUNK);
    CODE(DATACACHE_IOC_GET_DETAILS);
    CODE(DATACACHE_MODE_NEWEST);
    CODE(DATACACHE_MODE_SEQUENTIAL);
    CODE(DATACACHE_MODE_AT_TIME);
    CODE(DATACACHE_MAX_NAME_LEN);
    // Each RECORD line comes before the FIELD lines of its type, because a failed field is
    // reported under the last line that is not indented.
    RECORD(datacache::timeval);
    FIELD(datacache::timeval, seconds);
    FIELD(datacache::timeval, microseconds);
    RECORD(datacache_register_req);
    FIELD(datacache_register_req, name);
    FIELD(datacache_register_req, sequential);
    FIELD(datacache_register_req, any_size);
    RECORD(datacache_create_req);
    FIELD(datacache_create_req, name);
    FIELD(datacache_create_req, record_size);
    FIELD(datacache_create_req, capacity);
    RECORD(datacache_details);
    FIELD(datacache_details, cache_id);
    FIELD(datacache_details, name);
    FIELD(datacache_details, capacity);
    FIELD(datacache_details, record_size);
    FIELD(datacache_details, record_count);
    FIELD(datacache_details, sequential);
    FIELD(datacache_details, any_size);
    FIELD(datacache_details, reserved);
    RECORD(datacache_read_req);
    FIELD(datacache_read_req, cache_id);
    FIELD(datacache_read_req, mode);
    FIELD(datacache_read_req, data);
    FIELD(datacache_read_req, seconds);
    FIELD(datacache_read_req, microseconds);
    RECORD(datacache_read_chunk_req);
    FIELD(datacache_read_chunk_req, cache_id);
    FIELD(datacache_read_chunk_req, mode);
    FIELD(datacache_read_chunk_req, data);
    FIELD(datacache_read_chunk_req, timestamps);
    FIELD(datacache_read_chunk_req, before);
    FIELD(datacache_read_chunk_req, after);
    RECORD(datacache_write_req);
    FIELD(datacache_write_req, cache_id);
    FIELD(datacache_write_req, padding);
    FIELD(datacache_write_req, data);
    FIELD(datacache_write_req, seconds);
    FIELD(datacache_write_req, microseconds);

    // Cache records, and each with its time as a single read hands it over.
#define CACHE_RECORD(T)                                                  \
    RECORD(T);                                                           \
    RECORD(timestamped_data<T>);                                         \
    table.field("data", offsetof(timestamped_data<T>, data), sizeof(T)); \
    table.field("time", offsetof(timestamped_data<T>, time), sizeof(datacache::timeval))
    // Each CACHE_RECORD adds four lines: the record, its timestamped_data wrapper, and the
    // wrapper's data and time. The FIELD lines after it thus follow the wrapper in the table, and
    // a mismatch in them is reported under timestamped_data with the record's name in the
    // brackets.
    CACHE_RECORD(motion_stat_datacache_type);
    FIELD(motion_stat_datacache_type, values);
    CACHE_RECORD(datacache_api_sensor_data_type);
    FIELD(datacache_api_sensor_data_type, gain_millidb);
    FIELD(datacache_api_sensor_data_type, reserved1);
    FIELD(datacache_api_sensor_data_type, reserved2);
    FIELD(datacache_api_sensor_data_type, exposure_us);
    CACHE_RECORD(datacache_api_mae_type);
    FIELD(datacache_api_mae_type, status);
    CACHE_RECORD(datacache_api_optics_type);
    FIELD(datacache_api_optics_type, horizontal_fov);
    FIELD(datacache_api_optics_type, vertical_fov);
    FIELD(datacache_api_optics_type, other);
    // By its declaration `other` fills bytes 0 to 7, which puts pan_scale at 8 and tilt_scale at
    // 12.
    CACHE_RECORD(datacache_api_position_type);
    FIELD(datacache_api_position_type, other);
    FIELD(datacache_api_position_type, pan_scale);
    FIELD(datacache_api_position_type, tilt_scale);
    CACHE_RECORD(datacache_api_moving_type);
    FIELD(datacache_api_moving_type, moving);
    FIELD(datacache_api_moving_type, target_pan_speed);
    FIELD(datacache_api_moving_type, target_tilt_speed);
    FIELD(datacache_api_moving_type, other);
    CACHE_RECORD(datacache_api_pos_compensated_type);
    FIELD(datacache_api_pos_compensated_type, pan);
    FIELD(datacache_api_pos_compensated_type, tilt);
    FIELD(datacache_api_pos_compensated_type, other);
    CACHE_RECORD(datacache_api_focus_type);
    FIELD(datacache_api_focus_type, dioptre);
    FIELD(datacache_api_focus_type, state);
    CACHE_RECORD(datacache_api_optical_zoom_type);
    FIELD(datacache_api_optical_zoom_type, magnification);
    FIELD(datacache_api_optical_zoom_type, fov_mag);
    FIELD(datacache_api_optical_zoom_type, efl);
    FIELD(datacache_api_optical_zoom_type, flags);
    CACHE_RECORD(datacache_api_optics_status_type);
    FIELD(datacache_api_optics_status_type, magnification_target);
    FIELD(datacache_api_optics_status_type, other);
    CACHE_RECORD(datacache_api_focus_limits_type);
    FIELD(datacache_api_focus_limits_type, low);
    FIELD(datacache_api_focus_limits_type, high);
    CACHE_RECORD(datacache_api_iris_type);
    FIELD(datacache_api_iris_type, f_number);
    FIELD(datacache_api_iris_type, other);
    CACHE_RECORD(datacache_api_iris_limits_type);
    FIELD(datacache_api_iris_limits_type, f_min);
    FIELD(datacache_api_iris_limits_type, f_max);
    FIELD(datacache_api_iris_limits_type, f_best);
    FIELD(datacache_api_iris_limits_type, f_diffraction);
#undef CACHE_RECORD

    // Port records.
    RECORD(frame_timestamp);
    FIELD(frame_timestamp, seconds);
    FIELD(frame_timestamp, microseconds);
    RECORD(pt_pair);
    FIELD(pt_pair, pan);
    FIELD(pt_pair, tilt);
    // Has the same numbers as pt_pair, so only the names tell the two apart in the table.
    RECORD(fov_type);
    FIELD(fov_type, horizontal);
    FIELD(fov_type, vertical);
    RECORD(motion_stat_element);
    FIELD(motion_stat_element, seconds);
    FIELD(motion_stat_element, microseconds);
    FIELD(motion_stat_element, values);
    // The pointer is 8 bytes on both targets and must be aligned, so 4 bytes of padding follow
    // `count`.
    RECORD(motion_stat);
    FIELD(motion_stat, count);
    FIELD(motion_stat, elements);
    // Two bools take bytes 0 and 1, the float starts at 4, and the last two bools at 8 and 9; the
    // size is rounded up to 12.
    RECORD(background_appearance_settings);
    FIELD(background_appearance_settings, saturation_reduction);
    FIELD(background_appearance_settings, sharpness_reduction);
    FIELD(background_appearance_settings, mask_impact);
    FIELD(background_appearance_settings, invert_mask);
    FIELD(background_appearance_settings, enabled);
    RECORD(timestamped_float);
    FIELD(timestamped_float, value);
    FIELD(timestamped_float, time);
    RECORD(dioptre_range);
    FIELD(dioptre_range, low);
    FIELD(dioptre_range, high);
    FIELD(dioptre_range, min_dioptre);
    FIELD(dioptre_range, max_dioptre);
    FIELD(dioptre_range, low_again);
    FIELD(dioptre_range, high_again);
    // The signature a(bbi) puts the flags before the id, while DioptreSocketResponse starts with
    // the id, so one cannot be copied onto the other as raw bytes.
    RECORD(move_response);
    FIELD(move_response, completed);
    FIELD(move_response, cancelled);
    FIELD(move_response, move_id);
    RECORD(move_responses);
    FIELD(move_responses, count);
    FIELD(move_responses, elements);
    RECORD(magnification_move);
    FIELD(magnification_move, moving);
    FIELD(magnification_move, tracing);
    RECORD(f_number_range);
    FIELD(f_number_range, f_min);
    FIELD(f_number_range, f_max);
    FIELD(f_number_range, f_best);
    FIELD(f_number_range, f_diffraction);
    RECORD(dioptre_ctrl);
    FIELD(dioptre_ctrl, dioptre);
    FIELD(dioptre_ctrl, speed);
    FIELD(dioptre_ctrl, move_id);
    RECORD(f_number);
    FIELD(f_number, value);
    RECORD(sensor_exposure);
    FIELD(sensor_exposure, exposure_time);
    FIELD(sensor_exposure, gains);
    return table;
}

// Compares the two tables line by line as text, so a difference in a name, number, space or
// position is a failure.
TEST(AbiLayout, EveryRecordMatchesTheCommittedTable) {
    std::ifstream in(LAYOUT_TABLE);
    // Stops the test when the file cannot be opened; going on would report each built line as
    // different from "(nothing)".
    ASSERT_TRUE(in) << LAYOUT_TABLE;
    std::vector<std::string> committed;
    for (std::string line; std::getline(in, line);) {
        // Empty lines and lines with '#' in the first column are left out of the comparison. An
        // indented '#' is not treated as a comment.
        if (!line.empty() && line[0] != '#') {
            committed.push_back(line);
        }
    }
    const Table table = layouts();
    const auto& built = table.lines();
    std::ostringstream all;
    for (const auto& line : built) {
        all << line << '\n';
    }
    // Records are read by name, so each difference names its record and field.
    std::string current;
    // Runs to the end of the longer table, so an entry present on one side only is also a failure.
    // With 300 built lines and 299 committed ones, the last is compared with "(nothing)".
    for (std::size_t i = 0; i < std::max(built.size(), committed.size()); ++i) {
        const std::string have = i < built.size() ? built[i] : "(nothing)";
        const std::string want = i < committed.size() ? committed[i] : "(nothing)";
        // With a start position of 0, rfind only tests whether the line begins with the two
        // spaces. Any other line becomes the heading for the failures that follow.
        if (have.rfind("  ", 0) != 0) {
            current = have;
        }
        // EXPECT rather than ASSERT, so that all differences appear in one run. One inserted line
        // shifts the rest, and the first failure is then the one to look at.
        EXPECT_EQ(have, want) << "in " << current;
    }
    // Printed only after a mismatch. The text has the form the loop above reads, so an intended
    // layout change can be carried over to the committed file from it.
    if (HasFailure()) {
        ADD_FAILURE() << "this build's table:\n" << all.str();
    }
}

}  // namespace
