// The built-in blocks driven by hand: process() called directly, the ports' triggers
// consumed as the runtime would after each run.

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vistrel/builtin/blocks.h"
#include "vistrel/builtin/frame_source.h"
#include "vistrel/builtin/metadata.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/builtin/value_source.h"
#include "vistrel/records.h"
#include "vistrel/runtime.h"

namespace Vistrel::builtin {
namespace {

using nlohmann::json;

// A line that is not valid JSON throws and so fails the test: comparing the result also checks
// that each line parses.
std::vector<json> lines(const std::string& text) {
    std::vector<json> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(json::parse(line));
    }
    return result;
}

// Hooks that write what a block reports into the members beside them. They hold `this` and the
// address of `out`, so a Hooked must stay where it was built and outlive the block that uses it.
struct Hooked {
    RunHooks hooks;
    std::vector<FrameTick> ticks;
    int stops = 0;
    std::ostringstream out;
    Hooked() {
        hooks.before_frame = [this](const FrameTick& tick) { ticks.push_back(tick); };
        hooks.request_stop = [this] { ++stops; };
        hooks.out = &out;
    }
};

// Three frames with a list of only two exposures: the third frame shows what happens past the end
// of the list.
TEST(FrameSourceTest, PublishesEveryFrameThenAsksToStop) {
    Hooked h;
    BlockConfiguration config;
    config.set("frames", 3);
    // The two accepted forms of an exposure: an object with named members, and an array of the
    // same members in order. The second has no gains.
    config.set_json("exposures",
                    std::string(R"([{"exposure_time": 0.01, "gains": [2.0]}, [0.02, []]])"));
    FrameSource source("clock", config, h.hooks);
    // get_outport gives the untyped base, and static_cast checks nothing at run time: the type
    // named here has to be the one the port was made with.
    auto& frame_out = static_cast<OutPort<FrameTime>&>(*source.get_outport("frame_out"));
    auto& exposure_out =
        static_cast<OutPort<sensor_exposure>&>(*source.get_outport("exposure_out"));

    source.start();
    // The count goes up with start() and down when the source has published its last frame, so it
    // tells whether a source is still at work.
    EXPECT_EQ(h.hooks.running_sources, 1);
    std::vector<FrameTime> times;
    std::vector<float> exposure_times;
    std::vector<std::uint64_t> exposure_sets;
    // Bounded, so that a source which never asks to stop fails the checks below instead of hanging
    // the test.
    for (int run = 0; run < 10 && h.stops == 0; ++run) {
        // The generation goes up with each set, so a change tells that this run published, even
        // when the value is the same as before.
        const auto before = frame_out.generation();
        source.process();
        if (frame_out.generation() != before) {
            times.push_back(frame_out.get());
            exposure_times.push_back(exposure_out.get().exposure_time);
            exposure_sets.push_back(exposure_out.generation());
            // The hook ran for this frame, before it was published.
            ASSERT_EQ(h.ticks.size(), times.size());
            EXPECT_EQ(h.ticks.back().time.seconds, times.back().seconds);
            EXPECT_EQ(*h.hooks.frame_index, times.size() - 1);
        }
    }
    EXPECT_EQ(h.stops, 1);
    EXPECT_EQ(h.hooks.running_sources, 0);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(exposure_times, (std::vector<float>{0.01f, 0.02f, 0.02f}));
    // The last exposure, repeated, is still published with every frame.
    EXPECT_EQ(exposure_sets, (std::vector<std::uint64_t>{1, 2, 3}));
    // The empty gains of the second entry replaced the 2.0 of the first, rather than leaving it in
    // the port.
    EXPECT_EQ(exposure_out.get().gains, std::vector<float>{});
    for (std::size_t k = 0; k < h.ticks.size(); ++k) {
        EXPECT_EQ(h.ticks[k].index, k);
        EXPECT_TRUE(times[k].seconds > 0 || times[k].microseconds > 0);
        if (k > 0) {
            // Joined into microseconds so that a carry compares rightly: 1 s 999999 us is 1999999,
            // below the 2000000 of 2 s 0 us. Equal times are allowed, as unpaced frames may fall
            // in the same microsecond.
            EXPECT_GE(times[k].seconds * 1'000'000 + times[k].microseconds,
                      times[k - 1].seconds * 1'000'000 + times[k - 1].microseconds);
        }
    }
    // Nothing more once done.
    source.process();
    EXPECT_EQ(frame_out.generation(), 3u);
    EXPECT_EQ(h.stops, 1);
    source.stop();
    // The count already fell when the frames ran out; stop() must not lower it a second time.
    EXPECT_EQ(h.hooks.running_sources, 0);
}

TEST(FrameSourceTest, FramesOverrideAndNoExposure) {
    Hooked h;
    // An override of 0 is a real value and not "unset": it wins over the 5 configured, so the
    // source is done before its first frame.
    h.hooks.frames_override = 0;
    BlockConfiguration config;
    config.set("frames", 5);
    FrameSource source("clock", config, h.hooks);
    source.start();
    source.process();
    source.process();
    // Two runs, one request: the second process() finds the source done and does not ask again.
    EXPECT_EQ(h.stops, 1);
    EXPECT_TRUE(h.ticks.empty());
    EXPECT_EQ(source.get_outport("exposure_out")->generation(), 0u);
}

TEST(FrameSourceTest, RejectsBadConfiguration) {
    // Each case is a key with one bad value, and a piece of the message it must give. Values
    // nested in JSON are named by their path, as in value[1][0] for the first gain of an array
    // form.
    const std::pair<std::pair<const char*, BlockConfiguration::Value>, const char*> cases[] = {
        {{"frames", -1}, "\"frames\" must not be negative"},
        {{"rate", -2.0}, "\"rate\" must be 0 or between"},
        // Its interval in nanoseconds would overflow, and the source would run unpaced.
        {{"rate", 1e-10}, "\"rate\" must be 0 or between 0.000001 and 1000000"},
        {{"rate", 2e6}, "\"rate\" must be 0 or between"},
        {{"clock", std::string("tai")}, "\"clock\" must be"},
        {{"linger_ms", -5}, "\"linger_ms\" must not be negative"},
        {{"exposure", std::string("[0.01")}, "\"exposure\" is not JSON"},
        {{"exposure", std::string(R"({"exposure_time": 0.01, "gain": [1]})")},
         "unknown member \"gain\""},
        {{"exposure", std::string(R"([0.01, ["x"]])")}, "value[1][0]: expected a number"},
        {{"exposure", std::string("{}")}, "\"exposure\": missing member \"exposure_time\""},
        {{"exposure", std::string(R"({"exposure_time": 0.01})")}, "missing member \"gains\""},
        {{"exposure", std::string("[0.01]")}, "expected an array of 2 members"},
        {{"exposures", std::string(R"([[0.01, []], {"gains": [1]}])")},
         "\"exposures\": missing member \"exposure_time\""},
        {{"exposures", std::string("[]")}, "\"exposures\" must be a non-empty array"},
        {{"exposures", std::string("{}")}, "key \"exposures\" is an object, not an array"},
        {{"frames", std::string("ten")}, "frames"},
    };
    for (const auto& [entry, fragment] : cases) {
        SCOPED_TRACE(fragment);
        RunHooks hooks;
        BlockConfiguration config;
        // The file's arrays and objects reach a block as JSON text, set apart from strings.
        const std::string key = entry.first;
        // Both "exposure" and "exposures" match the prefix. The other string cases, "tai" and
        // "ten", stay plain strings.
        const auto* text = std::get_if<std::string>(&entry.second);
        if (text != nullptr && key.starts_with("exposure")) {
            config.set_json(key, *text);
        } else {
            // The visit calls set() with the type the variant holds, so -1 arrives as an int and
            // 1e-10 as a double.
            std::visit([&](const auto& v) { config.set(key, v); }, entry.second);
        }
        try {
            FrameSource source("clock", config, hooks);
            // ADD_FAILURE records the failure without throwing, so the handler below does not take
            // it for the expected error.
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

// Four frames over a list of three entries, the middle one null. The port's generation should read
// 1, 1, 2 and 3 after the four runs.
TEST(FrameSourceTest, PublishesMetadataWithEachFrame) {
    Hooked h;
    BlockConfiguration config;
    config.set("frames", 4);
    config.set_json("metadata_frames",
                    std::string(R"([{"dioptre": 1.5, "ir_cut": 1, "name": "a", "gains": [1.0, 2],
                                "steps": [3, -4]},
                               null,
                               {"dioptre": 2}])"));
    FrameSource source("clock", config, h.hooks);
    auto& out = static_cast<OutPort<frame_metadata>&>(*source.get_outport("meta_data_out"));
    EXPECT_EQ(out.get_datatype().id(), "frame-metadata");
    source.start();
    source.process();
    // A copy, because the port's value is replaced when the third frame is published.
    const frame_metadata first = out.get();
    // A null frame publishes nothing.
    source.process();
    EXPECT_EQ(out.generation(), 1u);
    source.process();
    const frame_metadata second = out.get();
    // Past the list, its last entry is published again with every frame.
    source.process();
    EXPECT_EQ(out.generation(), 3u);
    EXPECT_EQ(out.get(), second);

    EXPECT_EQ(std::get<float>(first.at("dioptre")), 1.5f);
    EXPECT_EQ(std::get<std::int32_t>(first.at("ir_cut")), 1);
    EXPECT_EQ(std::get<std::string>(first.at("name")), "a");
    // An array with any fraction mark becomes floats, so [1.0, 2] gives two floats, while [3, -4]
    // stays integers.
    EXPECT_EQ(std::get<std::vector<float>>(first.at("gains")), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(std::get<std::vector<std::int32_t>>(first.at("steps")),
              (std::vector<std::int32_t>{3, -4}));
    // An integer stays an int: the frame-inject block must see "dioptre" of the wrong kind.
    EXPECT_EQ(second.size(), 1u);
    // Index 2 is the int alternative; a float would be index 1.
    EXPECT_EQ(second.at("dioptre").index(), 2u);

    Recorder recorder("record", {}, h.hooks);
    InPortInternal* in = recorder.add_input("m", out.get_datatype(), "clock", "meta_data_out");
    // Connected after the last set, the recorder is still expected to write the value the port
    // holds, that of the fourth frame.
    in->connect(&out);
    recorder.process();
    recorder.stop();
    EXPECT_EQ(lines(h.out.str()).at(0)["value"], json::parse(R"({"dioptre": 2})"));
}

TEST(MetadataTest, TaggedEntriesGiveTheAlternativeNamed) {
    // The second number is the index in the variant: string, float, int, float array, int array. A
    // tag settles what plain JSON leaves open: 2 on its own would be an int, and [] has no element
    // to show its kind.
    const std::pair<const char*, std::size_t> cases[] = {
        {R"({"string": "x"})", 0},         {R"({"float": 2})", 1},
        {R"({"float": 2.5})", 1},          {R"({"int": -2})", 2},
        {R"({"float_array": [1, 2]})", 3}, {R"({"float_array": []})", 3},
        {R"({"int_array": []})", 4},       {R"({"int_array": [7]})", 4},
    };
    for (const auto& [text, index] : cases) {
        SCOPED_TRACE(text);
        // The nested braces build an object with the single member "k", as the JSON library reads
        // a list of pairs that start with a string as an object.
        const frame_metadata m =
            metadata_from_json(json{{"k", json::parse(text)}}, "configuration \"metadata\"");
        EXPECT_EQ(m.at("k").index(), index);
    }
    // The index alone would not show the conversion: the integer 2 must come out as 2.0f.
    EXPECT_EQ(
        std::get<float>(metadata_from_json(json::parse(R"({"k": {"float": 2}})"), "m").at("k")),
        2.0f);
}

TEST(MetadataTest, RejectsEntriesOfNoKind) {
    // The range cases lie just past what the types hold: 3000000000 is above the int32 limit of
    // 2147483647, and 1e39 above the largest float, about 3.4e38. They are refused both plain and
    // under a tag, not clamped.
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "must be an object"},
        {R"({"a": true})", "\"a\" must be a string, a number, an array of numbers or a tagged"},
        {R"({"a": null})", "must be a string, a number"},
        {R"({"a": [1, "x"]})", "\"a\" must hold numbers only"},
        {R"({"a": 3000000000})", "\"a\" is out of 32-bit range"},
        {R"({"a": [1e39]})", "out of float range"},
        {R"({"a": {}})", "\"a\" must name one alternative"},
        {R"({"a": {"int": 1, "float": 1}})", "must name one alternative"},
        {R"({"a": {"double": 1}})", "\"a\" names no alternative"},
        {R"({"a": {"int": 1.5}})", "\"a\" \"int\" must be an integer"},
        {R"({"a": {"int_array": [1.5]}})", "must hold integers only"},
        {R"({"a": {"float_array": 1}})", "must be an array"},
        {R"({"a": {"string": 1}})", "must be a string"},
        {R"({"a": {"float": "x"}})", "must be a number"},
        {R"({"a": {"int": 3000000000}})", "out of 32-bit range"},
    };
    for (const auto& [text, fragment] : cases) {
        SCOPED_TRACE(text);
        try {
            metadata_from_json(json::parse(text), "metadata");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

// Two inputs of different record types, run by hand through four rounds: nothing set, one set,
// both set, nothing new. Three lines should come of it.
TEST(RecorderTest, WritesOneLinePerPublishedRecord) {
    Hooked h;
    Recorder recorder("record", {}, h.hooks);
    OutPort<FrameTime> times("frame_out", Datatype(kFrameTimestampId));
    OutPort<sensor_exposure> exposures("exposure_out", Datatype(kSensorExposureId));
    InPortInternal* time_in =
        recorder.add_input("clock.frame_out", times.get_datatype(), "clock", "frame_out");
    InPortInternal* exposure_in =
        recorder.add_input("clock.exposure_out", exposures.get_datatype(), "clock", "exposure_out");
    time_in->connect(&times);
    exposure_in->connect(&exposures);
    // Told of each record as it is written: its input and the record itself.
    struct Told : Recorder::Observer {
        std::vector<std::pair<std::size_t, std::int64_t>> records;  // input, seconds or -1
        void record(std::size_t input, const void* data) override {
            // The record comes as an untyped pointer, and only input 0 is a FrameTime. Reading
            // input 1 through that cast would be wrong, so it is noted as -1.
            records.emplace_back(input,
                                 input == 0 ? static_cast<const FrameTime*>(data)->seconds : -1);
        }
    } told;
    recorder.set_observer(&told);
    // One round as the runtime makes it. Without the two consume() calls the triggers would stay
    // set, and the next round would write the same records again.
    auto run = [&] {
        recorder.process();
        time_in->consume();
        exposure_in->consume();
    };

    run();  // nothing published yet
    times.set({5, 6});
    run();
    // The first record was written before any frame index was set, hence its "frame": null below;
    // the later ones carry 0.
    h.hooks.frame_index = 0;
    // Set before the time, yet its line is expected after it: lines follow the order in which the
    // inputs were added.
    exposures.set({0.5f, {1.0f, 2.0f}});
    times.set({7, 8});
    run();
    run();  // nothing new
    // Lines wait in the buffer until the loop is about to wait or the recorder stops.
    EXPECT_EQ(h.out.str(), "");
    EXPECT_FALSE(h.hooks.pending_output.empty());
    // stop() moves the waiting lines to the output stream, which is why the text is compared only
    // after it.
    recorder.stop();
    EXPECT_TRUE(h.hooks.pending_output.empty());

    EXPECT_EQ(lines(h.out.str()), (std::vector<json>{
                                      json::parse(R"({"frame": null, "block": "clock",
                                          "port": "frame_out", "value": [5, 6]})"),
                                      json::parse(R"({"frame": 0, "block": "clock",
                                          "port": "frame_out", "value": [7, 8]})"),
                                      json::parse(R"({"frame": 0, "block": "clock",
                                          "port": "exposure_out", "value": [0.5, [1.0, 2.0]]})"),
                                  }));
    // Parsed JSON compares equal whatever the order of its members, so the raw text is looked at
    // too: "frame" comes first, with no spaces.
    EXPECT_EQ(h.out.str().substr(0, 10), R"({"frame":n)");
    EXPECT_EQ(told.records,
              (std::vector<std::pair<std::size_t, std::int64_t>>{{0, 5}, {0, 7}, {1, -1}}));
    ASSERT_EQ(recorder.inputs().size(), 2u);
    EXPECT_EQ(recorder.inputs()[1].port_name, "exposure_out");

    // An input's name must be unique within the recorder, even for the same port and datatype.
    EXPECT_THROW(recorder.add_input("clock.frame_out", times.get_datatype(), "clock", "frame_out"),
                 std::invalid_argument);
    // A datatype whose layout the codec cannot tell is refused when the input is added, not when
    // its first record comes.
    EXPECT_THROW(recorder.add_input("blob", Datatype("opaque-blob"), "m", "blob_out"),
                 codec::SignatureError);
}

// Run by the dispatcher, the recorder writes only what was set for its run, each input once
// and in the order the inputs were added, whatever the order of the sets; with enough inputs
// for the dispatcher to list what was set (after its first run), and with few.
TEST(RecorderTest, UnderTheDispatcherWritesWhatWasSetInTheOrderOfItsInputs) {
    for (const int unused : {0, 10}) {
        SCOPED_TRACE(unused);
        Hooked h;
        OutPort<FrameTime> first("a_out", Datatype(kFrameTimestampId));
        OutPort<FrameTime> second("b_out", Datatype(kFrameTimestampId));
        Recorder recorder("record", {}, h.hooks);
        Vistrel::runtime::Loop loop;
        // With propagate, an exception thrown in a block leaves run_pending() and fails the test.
        Vistrel::runtime::Dispatcher dispatcher(loop,
                                                Vistrel::runtime::Dispatcher::OnError::propagate);
        InPortInternal* a = recorder.add_input("x.a_out", first.get_datatype(), "x", "a_out");
        InPortInternal* b = recorder.add_input("x.b_out", second.get_datatype(), "x", "b_out");
        // These inputs are never connected or set. They only raise the number of inputs, and must
        // add no lines.
        for (int k = 0; k < unused; ++k) {
            recorder.add_input("y.out" + std::to_string(k), first.get_datatype(), "y", "out");
        }
        dispatcher.add(recorder);
        dispatcher.connect(first, *a, "x.a_out", "record.x.a_out");
        dispatcher.connect(second, *b, "x.b_out", "record.x.b_out");
        // In frame 0 the sets are b [0, 1], a [0, 2], b [0, 3], and the lines a [0, 2], b [0, 3]:
        // b appears once, with its last value, and after a. Frame 1 leaves a unset, which must
        // give one line for b and not repeat a's value from frame 0.
        for (std::uint64_t frame = 0; frame < 3; ++frame) {
            h.hooks.frame_index = frame;
            second.set({static_cast<std::int64_t>(frame), 1});
            if (frame != 1) {
                first.set({static_cast<std::int64_t>(frame), 2});
            }
            second.set({static_cast<std::int64_t>(frame), 3});  // the last one is written
            dispatcher.run_pending();
        }
        recorder.stop();
        dispatcher.remove(recorder);
        dispatcher.forget_output(first);
        dispatcher.forget_output(second);
        EXPECT_EQ(
            lines(h.out.str()),
            (std::vector<json>{
                json::parse(R"({"frame": 0, "block": "x", "port": "a_out", "value": [0, 2]})"),
                json::parse(R"({"frame": 0, "block": "x", "port": "b_out", "value": [0, 3]})"),
                json::parse(R"({"frame": 1, "block": "x", "port": "b_out", "value": [1, 3]})"),
                json::parse(R"({"frame": 2, "block": "x", "port": "a_out", "value": [2, 2]})"),
                json::parse(R"({"frame": 2, "block": "x", "port": "b_out", "value": [2, 3]})"),
            }));
    }
}

// A record the codec cannot read (an array view with elements but no pointer to them) still
// gives one line of valid JSON, carrying the error instead of a value.
TEST(RecorderTest, ARecordItCannotEncodeGivesAValidLineWithTheError) {
    // Matches in memory what the codec reads for an array: a 32-bit count, then a pointer to the
    // elements. The port's datatype string, not this C++ type, tells the codec how to read it.
    struct Responses {
        std::uint32_t count;
        const void* elements;
    };
    Hooked h;
    Recorder recorder("record", {}, h.hooks);
    OutPort<Responses> responses("responses_out",
                                 Datatype("/prefix/well-known.a(bbi)/move_responses"));
    InPortInternal* in = recorder.add_input("optics.responses_out", responses.get_datatype(),
                                            "optics", "responses_out");
    in->connect(&responses);
    // Two elements announced and no pointer: following it would read through null, so the codec
    // has to notice before it decodes an element.
    responses.set({2, nullptr});
    recorder.process();
    in->consume();
    recorder.stop();
    // "error" stands in the place of "value"; the frame, block and port are still there to tell
    // which record failed.
    EXPECT_EQ(lines(h.out.str()),
              (std::vector<json>{json::parse(R"({"frame": null, "block": "optics",
                  "port": "responses_out",
                  "error": "array view of 2 elements has no element pointer"})")}));
}

// Five frames over three entries, the second null. Frames 0 and 2 publish; frame 1 does not, and
// neither do frames 3 and 4, past the end, where the source does not repeat its last entry.
TEST(ValueSourceTest, PublishesTheValueOfEachFrame) {
    Hooked h;
    BlockConfiguration config;
    config.set("datatype", "/prefix/well-known.ffi/dioptre_ctrl");
    config.set("values", std::string("[[1.25, 0.5, 5], null, [2.0, 1.0, 6]]"));
    ValueSource source("moves", config, h.hooks);
    OutPort<FrameTime> times("frame_out", Datatype(kFrameTimestampId));
    InPortInternal* trigger = source.get_inport("trigger_in");
    trigger->connect(&times);
    OutPortInternal* out = source.get_outport("value_out");
    EXPECT_EQ(out->get_datatype().id(), "/prefix/well-known.ffi/dioptre_ctrl");

    std::vector<json> published;
    for (std::uint64_t frame = 0; frame < 5; ++frame) {
        h.hooks.frame_index = frame;
        // The time is the same for each frame: setting the port is what triggers the source, and
        // frame_index is what picks the entry.
        times.set({1, 0});
        const auto before = out->generation();
        source.process();
        trigger->consume();
        // Decodes the raw record back to JSON by the layout of its datatype. A null stands for a
        // frame on which nothing was published.
        published.push_back(out->generation() != before
                                ? codec::decode(codec::Layout::of(out->get_datatype()), out->data())
                                : json());
    }
    EXPECT_EQ(published, (std::vector<json>{json::parse("[1.25, 0.5, 5]"), json(),
                                            json::parse("[2.0, 1.0, 6]"), json(), json()}));
}

// A pipeline file gives a scalar "value" as a bool or number, not as JSON text.
TEST(ValueSourceTest, TakesScalarValuesAsThemselves) {
    // The last case gives the number as JSON text, which must still be parsed and lead to the same
    // kind of record as a plain int.
    const std::pair<const char*, BlockConfiguration::Value> cases[] = {
        {"/prefix/well-known.b/bool", true},
        {"/prefix/well-known.i/int", 5},
        {"/prefix/well-known.f/float", 2.5},
        {"/prefix/well-known.i/int", std::string("-7")},
    };
    for (const auto& [datatype, value] : cases) {
        SCOPED_TRACE(datatype);
        Hooked h;
        BlockConfiguration config;
        config.set("datatype", datatype);
        std::visit([&](const auto& v) { config.set("value", v); }, value);
        ValueSource source("v", config, h.hooks);
        OutPort<FrameTime> times("frame_out", Datatype(kFrameTimestampId));
        source.get_inport("trigger_in")->connect(&times);
        h.hooks.frame_index = 0;
        times.set({1, 0});
        source.process();
        OutPortInternal* out = source.get_outport("value_out");
        // The value as JSON: text is parsed, while a bool or number converts directly. The lambda
        // names its return type because the two branches return different ones.
        const json expected = std::visit(
            [](const auto& v) -> json {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                    return json::parse(v);
                } else {
                    return v;
                }
            },
            value);
        // An exact comparison holds for the float case because 2.5 has an exact binary form.
        EXPECT_EQ(codec::decode(codec::Layout::of(out->get_datatype()), out->data()), expected);
    }
}

TEST(ValueSourceTest, RejectsBadConfiguration) {
    // Each case is a whole configuration and a piece of the message expected. The last one shows
    // that entries are checked when the source is built, not on their frame, and are counted from
    // 0: [1] is element 1.
    const std::pair<std::vector<std::pair<const char*, const char*>>, const char*> cases[] = {
        {{{"value", "1"}}, "datatype"},
        {{{"datatype", "frame-metadata"}, {"value", "1"}}, "has no signature"},
        {{{"datatype", "/prefix/well-known.b/bool"}}, "exactly one of"},
        {{{"datatype", "/prefix/well-known.b/bool"}, {"value", "true"}, {"values", "[]"}},
         "exactly one of"},
        {{{"datatype", "/prefix/well-known.b/bool"}, {"value", "tru"}}, "is not JSON"},
        {{{"datatype", "/prefix/well-known.b/bool"}, {"values", "{}"}}, "must be an array"},
        {{{"datatype", "/prefix/well-known.ff/pt_pair"}, {"values", "[[1, 2], [1]]"}},
         "\"values\" element 1: value: expected an array of 2 members"},
    };
    for (const auto& [entries, fragment] : cases) {
        SCOPED_TRACE(fragment);
        RunHooks hooks;
        BlockConfiguration config;
        for (const auto& [key, value] : entries) {
            // All the values are set as strings here, so "tru" reaches the source as text and
            // fails when it is parsed as JSON.
            config.set(key, value);
        }
        try {
            ValueSource source("v", config, hooks);
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace Vistrel::builtin
