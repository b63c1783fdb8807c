/*
 * Checks the codec that turns a signature such as "xi" or "a((xi)nnn)" into a memory layout and
 * carries records of that layout to and from JSON. Layouts are compared with worked sizes and with
 * sizeof and offsetof of the C++ port records; records are then decoded, built from JSON, read
 * back and used through their real types. The last group holds the text of append_json to what the
 * JSON library dumps from decode's result, in the growing-string form and in the fixed-room form.
 * A layout is parsed before a record is touched, so a bad signature surfaces as SignatureError and
 * a bad value or unreadable record as ValueError.
 */
#include "vistrel/record_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "optics_inbound.h"
#include "opticsd_outbound.h"
#include "port_types.h"
#include "vistrel/datatype.h"
#include "vistrel/records.h"

using nlohmann::json;
using Vistrel::Datatype;
using Vistrel::codec::Layout;
using Vistrel::codec::Record;
using Vistrel::codec::SignatureError;
using Vistrel::codec::ValueError;

namespace {

// Lists the offsets of the top-level members only: a nested group counts as one entry, so
// "(xi)nnn" gives four offsets, not five. To look inside a group, pass the layout of that member.
std::vector<std::size_t> offsets(const Layout& layout) {
    std::vector<std::size_t> result;
    for (const auto& member : layout.members()) {
        result.push_back(member.offset);
    }
    return result;
}

// Sizes follow the C++ rules for a struct: each member is aligned up, and the end is rounded up to
// the strictest alignment. For "bbfbb" the bools take 0 and 1, the float moves to 4, the last
// bools take 8 and 9, and the end at 10 becomes 12.
TEST(LayoutTest, SizesFollowFromSignatures) {
    struct Case {
        const char* signature;
        std::size_t size;
        std::size_t alignment;
        std::size_t element_size;  // 0: not a vector or array view
    };
    // The numbers are those of a 64-bit build, with 24 bytes for a vector and 32 for a string.
    // "fvf" is thus 4 bytes, 4 of padding and 24, in all 32. A group keeps its own tail padding:
    // "(bn)b" has b at 0, n at 2 and the last b at 4, and its end at 5 rounds to 6.
    const Case cases[] = {
        {"b", 1, 1, 0},       {"n", 2, 2, 0},
        {"f", 4, 4, 0},       {"ff", 8, 4, 0},
        {"bbfbb", 12, 4, 0},  {"fu", 8, 4, 0},
        {"xi", 16, 8, 0},     {"ffi", 12, 4, 0},
        {"ffffff", 24, 4, 0}, {"bb", 2, 1, 0},
        {"ffff", 16, 4, 0},   {"fvf", 32, 8, 0},
        {"a(bbi)", 16, 8, 8}, {"a((xi)nnn)", 16, 8, 24},
        {"s", 32, 8, 0},      {"vs", 24, 8, 32},
        {"bs", 40, 8, 0},     {"(bn)b", 6, 2, 0},
        {"b(xi)", 24, 8, 0},  {"ab", 16, 8, 1},
        {"vi", 24, 8, 4},     {"avx", 16, 8, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        const Layout layout = Layout::parse(c.signature);
        EXPECT_EQ(layout.size(), c.size);
        EXPECT_EQ(layout.alignment(), c.alignment);
        // The 0 marks a row to skip, not a size to compare. "fvf" has it too, because there the
        // vector is a member and not the record itself.
        if (c.element_size != 0) {
            EXPECT_EQ(layout.element().size(), c.element_size);
        }
        EXPECT_EQ(layout.signature(), c.signature);
    }
    // A total size can hide a misplaced member inside padding, so the two signatures with the most
    // telling gaps are also checked member by member. In the second, the time group fills 16 bytes
    // although its last field ends at 12.
    EXPECT_EQ(offsets(Layout::parse("bbfbb")), (std::vector<std::size_t>{0, 1, 4, 8, 9}));
    EXPECT_EQ(offsets(Layout::parse("(xi)nnn")), (std::vector<std::size_t>{0, 16, 18, 20}));
}

// The records the code defines must have the layout their ids announce.
TEST(LayoutTest, PortRecordsMatchTheirIds) {
    // The signature is taken from the id itself, while the expected numbers come from the
    // compiler. A change to either the struct or its id alone therefore fails here.
    const Layout timestamp = Layout::of(Datatype(datatype_id::frame_timestamp));
    EXPECT_EQ(timestamp.size(), sizeof(frame_timestamp));
    EXPECT_EQ(offsets(timestamp),
              (std::vector<std::size_t>{offsetof(frame_timestamp, seconds),
                                        offsetof(frame_timestamp, microseconds)}));

    const Layout exposure = Layout::of(Datatype(datatype_id::sensor_exposure));
    EXPECT_EQ(exposure.size(), sizeof(sensor_exposure));
    EXPECT_EQ(offsets(exposure), (std::vector<std::size_t>{offsetof(sensor_exposure, exposure_time),
                                                           offsetof(sensor_exposure, gains)}));

    // Both ids carry "ff", so one layout has to serve two structs whose fields have different
    // names.
    for (const char* id : {datatype_id::pt_pair, datatype_id::fov_type}) {
        const Layout pair = Layout::of(Datatype(id));
        EXPECT_EQ(pair.size(), sizeof(pt_pair));
        EXPECT_EQ(offsets(pair),
                  (std::vector<std::size_t>{offsetof(pt_pair, pan), offsetof(pt_pair, tilt)}));
        EXPECT_EQ(offsets(pair), (std::vector<std::size_t>{offsetof(fov_type, horizontal),
                                                           offsetof(fov_type, vertical)}));
    }

    const Layout motion = Layout::of(Datatype(datatype_id::motion_stat));
    EXPECT_EQ(motion.size(), sizeof(motion_stat));
    // An array view is the count, then the element pointer at 8.
    EXPECT_EQ(offsetof(motion_stat, count), 0u);
    // The count takes four bytes and the pointer needs eight-byte alignment, which leaves four
    // bytes of padding between them.
    EXPECT_EQ(offsetof(motion_stat, elements), 8u);
    EXPECT_EQ(motion.element().size(), sizeof(motion_stat_element));
    // The nested time is a single member at 0. The three 16-bit values are one array in the struct
    // but three members in the signature, hence the steps of 2 from the start of the array.
    EXPECT_EQ(offsets(motion.element()),
              (std::vector<std::size_t>{0, offsetof(motion_stat_element, values),
                                        offsetof(motion_stat_element, values) + 2,
                                        offsetof(motion_stat_element, values) + 4}));
    // Offsets inside a group count from the start of the group. They equal the struct's offsets
    // here only because the group is the first member.
    EXPECT_EQ(offsets(motion.element().members()[0].layout),
              (std::vector<std::size_t>{offsetof(motion_stat_element, seconds),
                                        offsetof(motion_stat_element, microseconds)}));

    const Layout settings = Layout::of(Datatype(datatype_id::background_appearance_settings));
    EXPECT_EQ(settings.size(), sizeof(background_appearance_settings));
    EXPECT_EQ(offsets(settings), (std::vector<std::size_t>{
                                     offsetof(background_appearance_settings, saturation_reduction),
                                     offsetof(background_appearance_settings, sharpness_reduction),
                                     offsetof(background_appearance_settings, mask_impact),
                                     offsetof(background_appearance_settings, invert_mask),
                                     offsetof(background_appearance_settings, enabled)}));

    // The optics blocks' records.
    const struct {
        const char* id;
        std::size_t size;
        // In the order of the signature's letters, since the comparison is position by position.
        std::vector<std::size_t> offsets;
    } optics[] = {
        {datatype_id::dioptre_ctrl,
         sizeof(dioptre_ctrl),
         {offsetof(dioptre_ctrl, dioptre), offsetof(dioptre_ctrl, speed),
          offsetof(dioptre_ctrl, move_id)}},
        {datatype_id::timestamped_float,
         sizeof(timestamped_float),
         {offsetof(timestamped_float, value), offsetof(timestamped_float, time)}},
        {datatype_id::dioptre_range,
         sizeof(dioptre_range),
         {offsetof(dioptre_range, low), offsetof(dioptre_range, high),
          offsetof(dioptre_range, min_dioptre), offsetof(dioptre_range, max_dioptre),
          offsetof(dioptre_range, low_again), offsetof(dioptre_range, high_again)}},
        {datatype_id::magnification_move,
         sizeof(magnification_move),
         {offsetof(magnification_move, moving), offsetof(magnification_move, tracing)}},
        {datatype_id::f_number_range,
         sizeof(f_number_range),
         {offsetof(f_number_range, f_min), offsetof(f_number_range, f_max),
          offsetof(f_number_range, f_best), offsetof(f_number_range, f_diffraction)}},
    };
    // The rows share these assertions, so the id goes into the message to tell which record is
    // off.
    for (const auto& c : optics) {
        const Layout layout = Layout::of(Datatype(c.id));
        EXPECT_EQ(layout.size(), c.size) << c.id;
        EXPECT_EQ(offsets(layout), c.offsets) << c.id;
    }
    // Kept apart from the table because the layout to compare is that of the elements; the record
    // itself is just a count and a pointer.
    const Layout responses = Layout::of(Datatype(datatype_id::move_responses));
    EXPECT_EQ(responses.size(), sizeof(move_responses));
    EXPECT_EQ(offsetof(move_responses, elements), 8u);
    EXPECT_EQ(responses.element().size(), sizeof(move_response));
    EXPECT_EQ(offsets(responses.element()),
              (std::vector<std::size_t>{offsetof(move_response, completed),
                                        offsetof(move_response, cancelled),
                                        offsetof(move_response, move_id)}));

    // Single-letter ids are compared by size alone. For the string this is the size of the
    // std::string object, whatever the length of its text.
    const std::pair<const char*, std::size_t> simple[] = {
        {datatype_id::boolean, sizeof(bool)},       {datatype_id::float32, sizeof(float)},
        {datatype_id::int32, sizeof(std::int32_t)}, {datatype_id::string, sizeof(std::string)},
        {datatype_id::f_number, sizeof(float)},
    };
    for (const auto& [id, size] : simple) {
        EXPECT_EQ(Layout::of(Datatype(id)).size(), size) << id;
    }
}

TEST(LayoutTest, MalformedSignaturesAreRejected) {
    // Each fragment is a part of the expected message, and offsets count letters from 0, so the
    // 'q' of "bq" is at 1. With forty 'v' before a "b" the depth limit is what gets reported: it
    // is reached on the way down, before the innermost vector can be refused for holding "b".
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty signature"},
        {"bq", "unknown letter 'q' at offset 1"},
        {"(bi", "'(' at offset 0 is not closed"},
        {"b()", "empty group at offset 1"},
        {"b)", "')' at offset 1 closes nothing"},
        {"fv", "'v' at offset 1 has no element type"},
        {"a", "'a' at offset 0 has no element type"},
        {std::string("b\x01", 2), "unknown letter \\x01"},
        {std::string(40, 'v') + "b", "nested deeper than"},
        // A vector is the block's std::vector of a C++ type: a group has none the codec can
        // name, and std::vector<bool> packs bits. Array views take those.
        {"vvf", "a vector at offset 0 holds \"vf\""},
        {"fv(xi)", "a vector at offset 1 holds \"xi\""},
        {"vb", "a vector at offset 0 holds \"b\""},
        {"vai", "elements are one of n i u x f s"},
        {std::string(40, '(') + "b" + std::string(40, ')'), "nested deeper than"},
    };
    for (const auto& [signature, fragment] : cases) {
        SCOPED_TRACE(signature);
        try {
            Layout::parse(signature);
            // Not fatal, so the remaining signatures are still tried.
            ADD_FAILURE() << "parsed";
        } catch (const SignatureError& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
            // The common part of the message, expected whatever the detail is.
            EXPECT_NE(std::string(e.what()).find("bad signature"), std::string::npos);
        }
    }
    // An id without a signature part is refused with the same exception type as a malformed
    // signature.
    EXPECT_THROW(Layout::of(Datatype("frame-metadata")), SignatureError);
}

TEST(DecodeTest, ReadsRecordsOfTheRealTypes) {
    const frame_timestamp timestamp{12, 345};
    EXPECT_EQ(decode(Layout::parse("xi"), &timestamp), json::parse("[12, 345]"));

    const sensor_exposure exposure{0.01f, {2.5f, 0.1f}};
    // Floats are decoded as their shortest decimal. Merely widened to double, 0.01f would be
    // 0.00999999977..., which is not equal to the 0.01 parsed here.
    EXPECT_EQ(decode(Layout::parse("fvf"), &exposure), json::parse("[0.01, [2.5, 0.1]]"));

    const motion_stat_element elements[] = {{1, 2, {3, -4, 5}}, {6, 7, {8, 9, -32768}}};
    const motion_stat motion{2, elements};
    EXPECT_EQ(decode(Layout::parse("a((xi)nnn)"), &motion),
              json::parse("[[[1, 2], 3, -4, 5], [[6, 7], 8, 9, -32768]]"));
    // A null element pointer is accepted as long as the count is 0; with a count of 3, as below,
    // there is nothing to read the elements from and decode has to throw.
    const motion_stat empty{0, nullptr};
    EXPECT_EQ(decode(Layout::parse("a((xi)nnn)"), &empty), json::array());
    const motion_stat broken{3, nullptr};
    EXPECT_THROW(decode(Layout::parse("a((xi)nnn)"), &broken), ValueError);

    const bool flag = true;
    EXPECT_EQ(decode(Layout::parse("b"), &flag), json(true));
    // Long enough that the characters live on the heap, so decode must go through the string
    // object instead of reading its bytes in place.
    const std::string text = "a string too long for the small-string buffer";
    EXPECT_EQ(decode(Layout::parse("s"), &text), json(text));
    const std::vector<std::string> texts{"x", "", text};
    EXPECT_EQ(decode(Layout::parse("vs"), &texts), json(texts));
    // Above the signed 32-bit maximum: read as signed, it would come out as -294967296.
    const std::uint32_t big = 4'000'000'000u;
    EXPECT_EQ(decode(Layout::parse("u"), &big), json(4'000'000'000u));
}

TEST(RecordTest, RoundTripsThroughJson) {
    // The floats are exact in binary, so JSON equality needs no tolerance. The last row shows that
    // a group of one member stands as its bare value: "(i)n" is [5, -2], not [[5], -2].
    const std::pair<const char*, const char*> cases[] = {
        {"b", "false"},
        {"xi", "[-9223372036854775808, 2147483647]"},
        {"bbfbb", "[true, false, -1.5, false, true]"},
        {"fvf", "[0.25, [1.0, 2.0, 3.5]]"},
        {"fvf", "[0.25, []]"},
        {"a(bbi)", "[[true, false, 7], [false, true, -7]]"},
        {"a((xi)nnn)", "[[[1, 2], 3, 4, 5]]"},
        {"s", "\"caf\\u00e9\""},
        {"vs", "[\"one\", \"a string too long for the small-string buffer\"]"},
        {"a(sa(vsu))", "[[\"k\", [[[\"p\", \"q\"], 4294967295]]], [\"\", []]]"},
        {"vnvuvx", "[[-32768, 7], [4294967295, 0], [-9223372036854775808]]"},
        {"(i)n", "[5, -2]"},
    };
    for (const auto& [signature, text] : cases) {
        SCOPED_TRACE(signature);
        const json value = json::parse(text);
        const Record record(Layout::parse(signature), value);
        EXPECT_EQ(record.to_json(), value);
    }
    // A record built without a value starts with zero numbers and empty vectors.
    EXPECT_EQ(Record(Layout::parse("fvf")).to_json(), json::parse("[0.0, []]"));
}

// decode gives the largest floats as their shortest decimals, 3.4028235e38, which lie above
// FLT_MAX as doubles; they must write back, while numbers that round to infinity may not.
TEST(RecordTest, LargestFloatsWriteBackWhatTheyRead) {
    const Layout layout = Layout::parse("ff");
    // The value goes in as the exact double of FLT_MAX, about 3.40282347e38, and comes out as the
    // slightly larger 3.4028235e38.
    const Record largest(layout, json::array({FLT_MAX, -FLT_MAX}));
    const json read = largest.to_json();
    EXPECT_EQ(read.dump(), "[3.4028235e+38,-3.4028235e+38]");
    // A range check that compared the double with FLT_MAX would refuse this value. What counts is
    // the float it rounds to, and that is FLT_MAX again.
    const Record again(layout, read);
    const auto* floats = static_cast<const float*>(again.data());
    EXPECT_EQ(floats[0], FLT_MAX);
    EXPECT_EQ(floats[1], -FLT_MAX);
    EXPECT_EQ(again.to_json(), read);
    // 0x1.ffffffp127, FLT_MAX and a half last place, rounds to infinity.
    EXPECT_THROW(Record(layout, json::array({3.4028235677973366e38, 0})), ValueError);
    // The limit holds for the negative side as well, and for a member that is not the first.
    EXPECT_THROW(Record(layout, json::array({0, -3.4028235677973366e38})), ValueError);
}

// A built record is read and copied by blocks through their own C++ types.
TEST(RecordTest, IsUsableAsTheRealType) {
    Record record(Layout::parse("fvf"), json::parse("[0.5, [1.5, 2.5, 3.5]]"));
    // Runs the struct's own copy constructor on memory the codec filled, which works only if the
    // gains there are a genuine std::vector<float>.
    const sensor_exposure copy = *static_cast<const sensor_exposure*>(record.data());
    EXPECT_EQ(copy.exposure_time, 0.5f);
    EXPECT_EQ(copy.gains, (std::vector<float>{1.5f, 2.5f, 3.5f}));

    // The real type may grow the vector the codec allocated and free it itself.
    auto& owned = *static_cast<sensor_exposure*>(record.data());
    // Going from three to four elements may make the vector release the codec's buffer, so that
    // buffer must come from the allocator the vector itself uses.
    owned.gains.push_back(4.5f);
    owned.gains.shrink_to_fit();
    // data() gives access to the record itself and not to a copy, so the change made through the
    // struct shows up in the JSON.
    EXPECT_EQ(record.to_json(), json::parse("[0.5, [1.5, 2.5, 3.5, 4.5]]"));

    Record texts(Layout::parse("vs"), json::parse("[\"a\", \"long enough to leave the buffer\"]"));
    auto& strings = *static_cast<std::vector<std::string>*>(texts.data());
    EXPECT_EQ(strings.at(1), "long enough to leave the buffer");
    strings.emplace_back("added");
    // The move has to carry the string added from outside as well, not just what the codec built.
    // The reference into the old record is not used after this.
    Record moved = std::move(texts);
    EXPECT_EQ(moved.to_json(),
              json::parse("[\"a\", \"long enough to leave the buffer\", \"added\"]"));

    // Every element type a vector takes is built as that type's vector.
    struct Vectors {
        // In the order of "vnvivuvx", so that with 24 bytes per vector the members sit at 0, 24,
        // 48 and 72, as in the layout.
        std::vector<std::int16_t> n;
        std::vector<std::int32_t> i;
        std::vector<std::uint32_t> u;
        std::vector<std::int64_t> x;
    };
    // The values would not survive a narrower or differently signed element: -70000 needs more
    // than 16 bits, 4000000000 exceeds signed 32 bits and -9000000000 exceeds 32 bits altogether.
    Record vectors(Layout::parse("vnvivuvx"),
                   json::parse("[[-2, 3], [-70000], [4000000000, 1], [-9000000000]]"));
    auto& typed = *static_cast<Vectors*>(vectors.data());
    EXPECT_EQ(typed.n, (std::vector<std::int16_t>{-2, 3}));
    EXPECT_EQ(typed.i, (std::vector<std::int32_t>{-70000}));
    EXPECT_EQ(typed.u, (std::vector<std::uint32_t>{4'000'000'000u, 1}));
    EXPECT_EQ(typed.x, (std::vector<std::int64_t>{-9'000'000'000}));
    // One vector grows from one element to a hundred and another is emptied, so reading back and
    // destroying the record must go by the vectors' present state, not by the JSON they were built
    // from.
    typed.x.assign(100, 5);
    typed.n.clear();
    EXPECT_EQ(vectors.to_json().at(0), json::array());
    EXPECT_EQ(vectors.to_json().at(3).size(), 100u);

    const Record motion(Layout::parse("a((xi)nnn)"), json::parse("[[[1, 2], 3, 4, 5]]"));
    const auto& view = *static_cast<const motion_stat*>(motion.data());
    // Fatal, because the lines below read the first element and must not run on an empty view.
    ASSERT_EQ(view.count, 1u);
    EXPECT_EQ(view.elements[0].microseconds, 2);
    EXPECT_EQ(view.elements[0].values[2], 5);
}

TEST(RecordTest, RejectsValuesThatDoNotFit) {
    // Messages give the path to the offending value: "value[1][2]" is member 2 of element 1.
    // Numbers sit just past a limit where a plain cast would quietly change them;
    // 18446744073709551615, for one, would become -1 in 64 signed bits. Neither 1 nor 0 passes for
    // a boolean.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"xi", "[1]", "value: expected an array of 2 members (xi)"},
        {"xi", "{\"seconds\": 1}", "expected an array of 2 members"},
        {"n", "40000", "expected an integer (16-bit)"},
        {"u", "-1", "expected an integer (unsigned 32-bit)"},
        {"i", "2147483648", "expected an integer (32-bit)"},
        {"x", "18446744073709551615", "expected an integer (64-bit)"},
        {"i", "1.5", "expected an integer"},
        {"b", "\"yes\"", "expected a boolean"},
        {"b", "2", "expected a boolean"},
        {"b", "1", "expected a boolean"},
        {"bb", "[true, 0]", "value[1]: expected a boolean"},
        {"f", "1e39", "within float range"},
        {"f", "null", "expected a number"},
        {"s", "3", "expected a string"},
        {"fvf", "[1.0, 2.0]", "value[1]: expected an array"},
        {"a(bbi)", "[[true, false, 1], [true, false, \"x\"]]", "value[1][2]: expected an integer"},
        {"vs", "[\"a\", \"b\", 3]", "value[2]: expected a string"},
    };
    for (const auto& [signature, text, fragment] : cases) {
        SCOPED_TRACE(std::string(signature) + " " + text);
        try {
            // Parsing the signature must succeed here. A SignatureError is not caught below and
            // would fail the test.
            Record record(Layout::parse(signature), json::parse(text));
            ADD_FAILURE() << "encoded";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

// Random signatures either parse into a consistent layout or throw SignatureError; every
// layout that parses builds, reads back and destroys cleanly (ASan watches).
TEST(LayoutTest, RandomSignaturesNeverMisbehave) {
    // The brackets appear twice so that groups come up more often, and 'q' is there as a letter
    // the parser refuses.
    const std::string alphabet = "bnixufsva()()q";
    // With a fixed seed the same signatures come up on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 13, which includes the empty signature.
        std::string signature(random() % 14, ' ');
        for (auto& c : signature) {
            c = alphabet[random() % alphabet.size()];
        }
        try {
            const Layout layout = Layout::parse(signature);
            ++parsed;
            // Elements of an array lie size() bytes apart, so a size that is not a multiple of the
            // alignment would misplace the second one.
            ASSERT_EQ(layout.size() % layout.alignment(), 0u) << signature;
            ASSERT_EQ(Layout::parse(layout.signature()).size(), layout.size()) << signature;
            const Record empty(layout);
            // The default value serves as input for the next record, which gives a valid value for
            // a random layout without having to generate one.
            const json value = empty.to_json();
            const Record again(layout, value);
            ASSERT_EQ(again.to_json(), value) << signature;
        } catch (const SignatureError&) {
        }
    }
    // Guards against passing for nothing: if parse refused every signature, the loop above would
    // check no layout at all.
    EXPECT_GT(parsed, 1000);
}

}  // namespace

namespace {

// The reference text: the record is decoded and dumped without indentation. The replace handler
// makes the library substitute invalid UTF-8, where its default is to throw.
std::string library_text(const Layout& layout, const void* record) {
    return Vistrel::codec::decode(layout, record)
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

// Starts from an empty string because append_json adds to what is already there.
std::string written_text(const Layout& layout, const void* record) {
    std::string out;
    Vistrel::codec::append_json(out, layout, record);
    return out;
}

// The same through the fixed-room form; nullopt when it declines.
std::optional<std::string> span_text(const Layout& layout, const void* record, std::size_t room) {
    // The extra byte lies just past the room that append_json is told about. If it no longer holds
    // '#' afterwards, the writer went too far.
    std::vector<char> buffer(room + 1, '#');
    char* end = Vistrel::codec::append_json(buffer.data(), buffer.data() + room, layout, record);
    if (end == nullptr) {
        return std::nullopt;
    }
    EXPECT_EQ(buffer[room], '#') << "wrote past its room";
    // The returned end gives the length; no terminating zero is counted on.
    return std::string(buffer.data(), end);
}

}  // namespace

// The recorder writes records with append_json; its text must be the JSON library's,
// byte for byte, whatever the record holds.
TEST(AppendJsonTest, WritesWhatTheLibraryDumps) {
    // The float rows cover the sign of -0.0, the largest float, the smallest denormal (1e-45) and
    // the smallest normal one, as well as sizes at which the notation changes to an exponent. The
    // strings cover quotes, backslashes, control characters and 0x7f.
    const std::pair<const char*, const char*> cases[] = {
        {"xi", "[1700000000, 999999]"},
        {"b", "true"},
        {"nnn", "[-32768, 0, 32767]"},
        {"iiuu", "[-2147483648, 2147483647, 0, 4294967295]"},
        {"x", "-9223372036854775808"},
        {"ffff", "[0.1, -0.0, 62.5, 3.4028235e38]"},
        {"ff", "[1e-45, 1.17549435e-38]"},
        {"ff", "[123456789.0, 1e16]"},
        {"ff", "[0.0001, 0.00001]"},
        {"fvf", "[0.01, [2.0, 1.0, 0.333333343]]"},
        {"a((xi)nnn)", "[[[1, 500], 3, 4, 5], [[2, 0], -1, 0, 32767]]"},
        {"vs", R"(["plain", "quote \" back \\ tab \t nl \n", "\u0001\u001f\u007f", ""])"},
        {"s", R"("é ü 日本")"},
        {"(b(ii))", "[false, [1, 2]]"},
        {"aa(xi)", "[[[1, 2]], []]"},
        {"avs", "[[\"a\", \"b\"], []]"},
    };
    for (const auto& [signature, value] : cases) {
        const Record record(Layout::parse(signature), json::parse(value));
        // Taken from the record and not from the text in the table, whose spacing and number
        // format differ from the library's.
        const std::string expected = library_text(record.layout(), record.data());
        EXPECT_EQ(written_text(record.layout(), record.data()), expected)
            << signature << " " << value;
        // The fixed-room form: the same text in exactly its room, and nothing in less; text
        // above 0x7f it leaves to the string form.
        const bool ascii = std::all_of(expected.begin(), expected.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii) {
            // 512 bytes are ample for this row, so the refusal comes from the characters and not
            // from a lack of room.
            EXPECT_EQ(span_text(record.layout(), record.data(), 512), std::nullopt) << value;
            continue;
        }
        EXPECT_EQ(span_text(record.layout(), record.data(), expected.size()), expected)
            << signature << " " << value;
        // With one byte too few, the writer has to decline instead of returning a shortened text.
        EXPECT_EQ(span_text(record.layout(), record.data(), expected.size() - 1), std::nullopt)
            << signature << " " << value;
    }
}

TEST(AppendJsonTest, InvalidUtf8AndNonFiniteFloatsAsTheLibraryHasThem) {
    // In turn: a byte that UTF-8 does not use, a lead byte at the end of the text, a three-byte
    // sequence cut off by a letter, a valid four-byte character, and an encoded surrogate. How
    // much of a broken sequence one replacement covers must match the library too.
    for (const std::string& text :
         {std::string("a\xff"), std::string("\xc3"), std::string("x\xe6\x97y"),
          std::string("\xf0\x9f\x98\x80 ok"), std::string("\xed\xa0\x80")}) {
        const Layout layout = Layout::parse("s");
        EXPECT_EQ(written_text(layout, &text), library_text(layout, &text));
    }
    // JSON has no literal for infinity or NaN, so what is pinned down here is that both writers
    // make the same choice.
    for (const float f :
         {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
          std::numeric_limits<float>::quiet_NaN()}) {
        const Layout layout = Layout::parse("f");
        EXPECT_EQ(written_text(layout, &f), library_text(layout, &f));
    }
}

TEST(AppendJsonTest, FloatsAcrossTheirRangeAsTheLibraryPrintsThem) {
    // Every 4099th bit pattern: each exponent, both signs, denormals included.
    const Layout layout = Layout::parse("f");
    std::string mine;
    // The counter has 64 bits because a 32-bit one would wrap around at the end of the range and
    // the loop would not finish. The step gives about a million patterns, and being odd it also
    // varies the low bits.
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) {
        const auto pattern = static_cast<std::uint32_t>(bits);
        float f = 0;
        std::memcpy(&f, &pattern, sizeof f);
        // The string is reused across the rounds, and append_json_float adds to its end.
        mine.clear();
        Vistrel::codec::append_json_float(mine, f);
        // The pattern is printed in hex because it names the exact float, which a rounded decimal
        // might not.
        ASSERT_EQ(mine, library_text(layout, &f)) << std::hex << pattern;
    }
}

TEST(AppendJsonTest, WholeNumberFloatsAsTheLibraryPrintsThem) {
    // Written without the library's formatter: up to 2^24, where floats stop holding every
    // integer, and beyond it, where the general path takes over.
    const Layout layout = Layout::parse("f");
    // -0.0f compares equal to zero, so a whole-number path has to look at the sign separately. The
    // fractions check that such a path does not take values that only lie near an integer.
    std::vector<float> values = {0.0f,        -0.0f,        1.0f,        -1.0f,       10.0f,
                                 1e6f,        -1e6f,        8388607.0f,  8388608.0f,  8388609.0f,
                                 16777215.0f, -16777215.0f, 16777216.0f, 16777218.0f, 67108872.0f,
                                 1e15f,       1e16f,        0.5f,        -1.5f,       16777215.5f};
    // An odd step lets the last digit vary. Each n within these bounds is exact as a float, so the
    // cast below does not round.
    for (std::int32_t n = -(1 << 24); n <= (1 << 24); n += 257) {
        values.push_back(static_cast<float>(n));
    }
    std::string mine;
    for (const float f : values) {
        mine.clear();
        Vistrel::codec::append_json_float(mine, f);
        ASSERT_EQ(mine, library_text(layout, &f)) << f;
        // The fixed-room form is held to the same text, and is given exactly the room that text
        // needs.
        ASSERT_EQ(span_text(layout, &f, mine.size()), mine) << f;
        ASSERT_EQ(span_text(layout, &f, mine.size() - 1), std::nullopt) << f;
    }
}

TEST(AppendJsonTest, UnreadableRecordsThrowAsDecodeDoes) {
    struct View {
        // The memory shape of an array view: a 32-bit count, then the element pointer at 8.
        std::uint32_t count;
        const void* elements;
    } view{2, nullptr};
    const Layout layout = Layout::parse("ai");
    std::string out;
    // Two elements are announced but the pointer is null, so both writers have to refuse before
    // they read through it.
    EXPECT_THROW(Vistrel::codec::append_json(out, layout, &view), ValueError);
    EXPECT_THROW(Vistrel::codec::decode(layout, &view), ValueError);
    // A null record is refused in the same way, even though the layout itself is valid.
    EXPECT_THROW(Vistrel::codec::append_json(out, layout, nullptr), ValueError);
}
