/*
 * Gathers what a run produces and writes it as a single page with its data as JSON inside. The
 * constructor opens the file and takes over the log; watch_recorder, tee, set_up and watch_runs
 * then attach the other sources, and write() joins everything at the end. During the run the
 * report is both the recorder's observer and the loop's tracer: record() turns raw records into
 * series of numbers, and block_run() keeps durations before write() scales them. Recorded values,
 * runs and log lines share frame() as their time axis.
 */
#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "describe.h"
#include "graph.h"
#include "messages.h"
#include "report_assets.h"
#include "run_summary.h"
#include "scope_exit.h"
#include "vistrel/host.h"
#include "vistrel/record_codec.h"
#include "vistrel/runtime/pipeline.h"
#include "vistrel/trace.h"

namespace Vistrel::runner {

namespace {

using nlohmann::ordered_json;
using Kind = codec::Layout::Kind;

// Defined by exclusion, so a new Kind counts as a number unless it is added here; number_at would
// then read it as a float unless it gets a case there.
bool is_number(Kind kind) {
    return kind != Kind::String && kind != Kind::Vector && kind != Kind::Array &&
           kind != Kind::Record;
}

// The plotted values of `layout` at `base`, each named by its offsets from the record's start
// as --describe lays them out ("4: float", "0.8: int32"); strings are left out.
void add_leaves(Report::Port& port, std::vector<Report::Leaf>& leaves, const codec::Layout& layout,
                std::size_t base, const std::string& where, bool points) {
    const Kind kind = layout.kind();
    if (kind == Kind::Record) {
        // The base adds up while the name lists each step: a member at 16 within a record at 8 is
        // read at 24 and named "8.16".
        for (const auto& member : layout.members()) {
            add_leaves(port, leaves, member.layout, base + member.offset,
                       (where.empty() ? "" : where + ".") + std::to_string(member.offset), points);
        }
        return;
    }
    if (kind == Kind::Vector || kind == Kind::Array) {
        // The leaves below a list start again at 0, because read() calls itself with a pointer to
        // each element. All elements of a list share the same series, drawn as points since one
        // frame may bring several values.
        Report::Leaf leaf;
        leaf.offset = base;
        leaf.kind = static_cast<int>(kind);
        leaf.element_size = layout.element().size();
        add_leaves(port, leaf.elements, layout.element(), 0, where.empty() ? "" : where + "[]",
                   true);
        // A list of strings has nothing to plot; without a leaf read() never walks it.
        if (!leaf.elements.empty()) {
            leaves.push_back(std::move(leaf));
        }
        return;
    }
    if (!is_number(kind)) {
        return;
    }
    Report::Leaf leaf;
    leaf.offset = base;
    leaf.kind = static_cast<int>(kind);
    // The index this leaf's series will have once it is pushed below. An index stays good when the
    // vector grows, where a pointer would not.
    leaf.series = port.series.size();
    leaves.push_back(leaf);
    Report::Series series;
    series.name = where.empty() ? layout_text(layout) : where + ": " + layout_text(layout);
    series.style = points ? "points" : kind == Kind::Bool ? "step" : "line";
    port.series.push_back(std::move(series));
}

template <typename T>
double load(const unsigned char* at) {
    T value;
    // Copied rather than read through a cast pointer, which would break the aliasing rules and
    // need an aligned address. An int64 beyond 2^53 is rounded on its way to double.
    std::memcpy(&value, at, sizeof value);
    return static_cast<double>(value);
}

double number_at(Kind kind, const unsigned char* at) {
    switch (kind) {
        case Kind::Bool:
            return *at != 0 ? 1.0 : 0.0;
        case Kind::Int16:
            return load<std::int16_t>(at);
        case Kind::Int32:
            return load<std::int32_t>(at);
        case Kind::UInt32:
            return load<std::uint32_t>(at);
        case Kind::Int64:
            return load<std::int64_t>(at);
        default:
            return load<float>(at);
    }
}

void append_base64(std::string& out, const void* data, std::size_t size) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t from = out.size();
    // Every three bytes begun take four characters: 4 bytes give (4 + 2) / 3 * 4 = 8, the last two
    // of them '='.
    out.resize(from + (size + 2) / 3 * 4);
    char* at = out.data() + from;
    std::size_t k = 0;
    for (; k + 3 <= size; k += 3) {
        const unsigned v = bytes[k] << 16 | bytes[k + 1] << 8 | bytes[k + 2];
        *at++ = kDigits[v >> 18];
        *at++ = kDigits[(v >> 12) & 63];
        *at++ = kDigits[(v >> 6) & 63];
        *at++ = kDigits[v & 63];
    }
    // One or two bytes are left. One byte fills two digits and two are padding; two bytes fill
    // three digits and one is padding.
    if (k < size) {
        const unsigned v = bytes[k] << 16 | (k + 1 < size ? bytes[k + 1] << 8 : 0);
        *at++ = kDigits[v >> 18];
        *at++ = kDigits[(v >> 12) & 63];
        *at++ = k + 1 < size ? kDigits[(v >> 6) & 63] : '=';
        *at++ = '=';
    }
}

// Values as little-endian float32 where every one is exactly a float (float64 else), base64;
// runs of equal values kept once with their counts when that halves them at least.
ordered_json encoded_values(const std::vector<double>& values) {
    std::vector<double> distinct;
    std::vector<std::uint32_t> counts;
    for (const double v : values) {
        // NaN differs even from itself and so needs a test of its own, or a stretch of NaN would
        // never form a run. A count that is full starts a new run of the same value.
        if (!distinct.empty() &&
            (distinct.back() == v || (std::isnan(v) && std::isnan(distinct.back()))) &&
            counts.back() != UINT32_MAX) {
            ++counts.back();
        } else {
            distinct.push_back(v);
            counts.push_back(1);
        }
    }
    // 1, 1, 1, 1, 2 becomes the values 1, 2 with counts 4, 1, since 2 * 2 <= 5. For 1, 1, 2 the
    // test is 4 <= 3, and the values are written as they are, without "counts".
    const bool repeat = distinct.size() * 2 <= values.size();
    const std::vector<double>& kept = repeat ? distinct : values;
    const bool single = std::all_of(kept.begin(), kept.end(), [](double v) {
        // 0.5 survives the round trip, 16777217 does not. One value that fails puts the whole
        // series into f64.
        return std::isnan(v) || static_cast<double>(static_cast<float>(v)) == v;
    });
    ordered_json out;
    out["type"] = single ? "f32" : "f64";
    std::string text;
    if (single) {
        // The bytes are encoded as they lie in memory, so the little-endian form rests on the
        // host's byte order.
        std::vector<float> narrow(kept.begin(), kept.end());
        append_base64(text, narrow.data(), narrow.size() * sizeof(float));
    } else {
        append_base64(text, kept.data(), kept.size() * sizeof(double));
    }
    out["data"] = std::move(text);
    if (repeat) {
        std::string runs;
        append_base64(runs, counts.data(), counts.size() * sizeof(std::uint32_t));
        out["counts"] = std::move(runs);
    }
    return out;
}

ordered_json series_json(const std::string& name, const std::string& style,
                         const Report::FrameRuns& frames, const std::vector<double>& values) {
    return ordered_json{{"name", name},
                        {"style", style},
                        {"points", frames.points()},
                        {"frames", frames.runs()},
                        {"values", encoded_values(values)}};
}

// The graph as inline SVG, drawn by dot into a file of its own that goes when drawn.
std::string draw_svg(const std::string& dot) {
    std::string name = (std::filesystem::temp_directory_path() / "vistrel-report-XXXXXX.svg");
    // mkstemps replaces the X's inside name itself, so name is the real path from here on; 4 is
    // the length of ".svg", the ending it must leave alone.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot make a file for the graph: ") +
                                 std::strerror(errno));
    }
    ::close(fd);
    // Set up before the drawing, so that the file also goes when write_graph throws.
    const ScopeExit remove([&name] { std::filesystem::remove(name); });
    write_graph(dot, name, "svg");
    std::ifstream in(name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string svg = text.str();
    // Only the element itself: no XML prolog or DOCTYPE inside a page.
    const auto at = svg.find("<svg");
    return at == std::string::npos ? std::string() : svg.substr(at);
}

// Bounds what the page keeps of a long run where it cannot keep everything.
constexpr std::size_t kLogLines = 100'000;
// Reaching this number makes RunSeries merge its points, so memory per block stays bounded however
// long the run is.
constexpr std::size_t kRunPoints = 16 * 1024;  // per block

}  // namespace

// Keeps every run while bucket is 0. Once there are too many, the frames are split into buckets of
// equal width, and each bucket holds two points, its shortest and its longest run, so that
// outliers survive. Only the last pair is compared with a new run, which relies on frames that do
// not go backwards.
void Report::RunSeries::add(double frame, double duration) {
    if (bucket == 0) {
        frames.push_back(frame);
        ticks.push_back(duration);
        if (frames.size() >= kRunPoints) {
            // Aims at a quarter as many buckets as points allowed: frames 0 to 16383 give a width
            // of 16384 / 4096 = 4, thus 4096 buckets and 8192 points, half the limit. The lower
            // bound of 1 matters when many runs fall into few frames.
            rebucket(std::max(1.0, std::ceil((frames.back() - frames.front() + 1) /
                                             static_cast<double>(kRunPoints / 4))));
        }
        return;
    }
    const std::size_t n = frames.size();
    // The last two entries are one pair, since rebucket has rebuilt everything as pairs. With a
    // width of 4, frames 5 and 6 both fall into bucket 1, while frame 8 opens bucket 2.
    if (n >= 2 && std::floor(frames[n - 2] / bucket) == std::floor(frame / bucket)) {
        // The pair in frame order; the smaller of the two is the bucket's shortest run.
        const std::size_t low = ticks[n - 2] <= ticks[n - 1] ? n - 2 : n - 1;
        const std::size_t high = low == n - 2 ? n - 1 : n - 2;
        if (duration < ticks[low]) {
            frames[low] = frame;
            ticks[low] = duration;
        } else if (duration > ticks[high]) {
            frames[high] = frame;
            ticks[high] = duration;
        }
        // Replacing one half can turn the order round. A pair of frame 5 twice with 10 ticks that
        // receives frame 6 with 7 ticks becomes (6: 7), (5: 10), and is swapped to (5: 10), (6:
        // 7).
        if (frames[n - 2] > frames[n - 1]) {
            std::swap(frames[n - 2], frames[n - 1]);
            std::swap(ticks[n - 2], ticks[n - 1]);
        }
    } else {
        // The first run of a bucket is its shortest and its longest at once, so it fills both
        // places.
        frames.insert(frames.end(), {frame, frame});
        ticks.insert(ticks.end(), {duration, duration});
    }
    if (frames.size() >= kRunPoints) {
        // Twice the width puts about two old buckets into one, which roughly halves the number of
        // points.
        rebucket(bucket * 2);
    }
}

// Every point kept so far goes into buckets of the new width.
void Report::RunSeries::rebucket(double width) {
    // add() writes to frames and ticks, so the old points must be moved out first; the clear below
    // is needed because a moved-from vector has no specified content.
    const std::vector<double> old_frames = std::move(frames);
    const std::vector<double> old_ticks = std::move(ticks);
    frames.clear();
    ticks.clear();
    frames.reserve(kRunPoints);
    ticks.reserve(kRunPoints);
    // Set before the loop, so that add() takes its bucket path. Feeding the old pairs through it
    // loses no extreme, as each pair already holds the shortest and longest of its own bucket.
    bucket = width;
    for (std::size_t k = 0; k < old_frames.size(); ++k) {
        add(old_frames[k], old_ticks[k]);
    }
}

// Writes to the stream it copies, and keeps every line whole for the page.
class Report::TeeBuffer : public std::streambuf {
  public:
    // No buffer area is set, so all output arrives through overflow or xsputn. Both references
    // must outlive this object.
    TeeBuffer(std::ostream& out, std::vector<std::string>& lines) : out_(out), lines_(lines) {}

    std::vector<std::string>& lines() { return lines_; }

  protected:
    int_type overflow(int_type c) override {
        // An eof here means there is no character to write; returning anything but eof reports
        // success.
        if (c == traits_type::eof()) {
            return traits_type::not_eof(c);
        }
        put(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize k = 0; k < n; ++k) {
            put(s[k]);
        }
        return n;
    }
    int sync() override {
        // Text of a line not yet ended stays in partial_ and is not forced out by a flush.
        out_.flush();
        return 0;
    }

  private:
    void put(char c) {
        // Nothing reaches either side until the newline, so writers must end their last line.
        // write() later parses each kept line as a JSON text of its own.
        if (c == '\n') {
            out_ << partial_ << '\n';
            lines_.push_back(std::move(partial_));
            partial_.clear();
        } else {
            partial_ += c;
        }
    }

    std::ostream& out_;
    std::vector<std::string>& lines_;
    std::string partial_;
};

Report::Report(std::filesystem::path path, const builtin::RunHooks& hooks,
               std::string pipeline_file)
    : path_(std::move(path)), hooks_(hooks), pipeline_file_(std::move(pipeline_file)) {
    // Checked before the file is opened, because opening empties a file that is already there.
    if (!report_assets::kHaveChartJs) {
        throw InputError(
            "--report: this vistrel-run was built without Chart.js (Debian's libjs-chart.js), "
            "which the page plots with");
    }
    // Opened at the start, so that a path that cannot be written is refused before the run and not
    // after it; write() fills it.
    file_.open(path_, std::ios::binary | std::ios::trunc);
    if (!file_) {
        throw InputError("--report: cannot write " + path_.string() + ": " + std::strerror(errno));
    }
    // Each entry still goes to standard error as it would without a sink.
    host::set_log_sink([this](int level, std::string_view block, std::string_view text) {
        // Copied into a string because %s needs a terminating NUL, which a string_view does not
        // promise; the text gets by with its length.
        const std::string name(block.empty() ? std::string_view("vistrel-run") : block);
        std::fprintf(stderr, "[%d] %s: %.*s\n", level, name.c_str(), static_cast<int>(text.size()),
                     text.data());
        // The earliest lines are kept. Later ones still go to standard error, and the page gets
        // only their number.
        if (log_.size() < kLogLines) {
            // Another thread's entry (a simulator's) has no frame of its own.
            const bool run_thread = std::this_thread::get_id() == run_thread_;
            log_.push_back({level, name, run_thread ? frame() : -1.0, std::string(text)});
        } else {
            ++log_left_out_;
        }
    });
}

// The pipeline, and with it the recorder, is gone by now: it was made after the report.
Report::~Report() {
    // The sink holds this object's address and must not be called once the members are gone.
    host::set_log_sink(nullptr);
}

double Report::frame() const {
    return hooks_.frame_index ? static_cast<double>(*hooks_.frame_index) : -1.0;
}

void Report::watch_recorder(runtime::Pipeline& pipeline) {
    // A missing block, or one of that name that is no Recorder, leaves recorder_ null, and the
    // report then has no ports.
    recorder_ = dynamic_cast<builtin::Recorder*>(pipeline.find("record"));
    if (recorder_ == nullptr) {
        return;
    }
    // ports_ must keep the order of inputs(), because record() picks the port by the input's
    // index. An input without a layout still gets its entry, only without leaves, so that those
    // after it do not shift.
    for (const auto& input : recorder_->inputs()) {
        Port port;
        port.block = input.block;
        port.port = input.port_name;
        port.datatype = input.port->get_datatype().id();
        if (input.layout) {
            add_leaves(port, port.leaves, *input.layout, 0, "", false);
        }
        ports_.push_back(std::move(port));
    }
    // Last, so that no record can arrive before ports_ is complete.
    recorder_->set_observer(this);
}

std::ostream& Report::tee(std::ostream& out) {
    // The buffer comes first, since the stream works through it. The report owns both, so the
    // returned stream must not be used after it.
    tee_buffer_ = std::make_unique<TeeBuffer>(out, section_lines_);
    tee_stream_ = std::make_unique<std::ostream>(tee_buffer_.get());
    return *tee_stream_;
}

void Report::set_up(runtime::Pipeline& pipeline) {
    if (find_dot().empty()) {
        // A missing or failed graph does not stop the run; the reason goes onto the page instead.
        graph_error_ = "Graphviz's dot is not installed, so the graph is not drawn";
    } else {
        try {
            graph_svg_ = draw_svg(pipeline_dot(pipeline));
        } catch (const std::exception& e) {
            graph_error_ = std::string("the graph could not be drawn: ") + e.what();
        }
    }
    for (Block* block : pipeline.blocks()) {
        const BlockConfiguration& facts = pipeline.facts(block->get_name());
        // Kept as text and parsed again by write(); blocks without facts are left out.
        if (!facts.empty()) {
            facts_.emplace_back(block->get_name(), to_json(facts).dump());
        }
    }
}

void Report::watch_runs(runtime::Pipeline& pipeline, runtime::Tracer& next) {
    // Must be set before the loop gets this tracer, as the callbacks pass each event on to next_
    // without a test. The caller keeps next alive for as long as the loop runs.
    next_ = &next;
    // Clock and stamp are read next to each other: write() takes both again and gets the length of
    // a tick from the two differences.
    runs_began_ = std::chrono::steady_clock::now();
    runs_began_stamp_ = Tracer::stamp();
    pipeline.loop().set_tracer(this);
}

void Report::read(Port& port, const std::vector<Leaf>& leaves, const unsigned char* record) {
    // All values of one record get the same frame, the elements of its lists included.
    const double at = frame();
    for (const Leaf& leaf : leaves) {
        const auto kind = static_cast<Kind>(leaf.kind);
        if (kind == Kind::Vector || kind == Kind::Array) {
            const unsigned char* first = nullptr;
            std::size_t count = 0;
            if (kind == Kind::Array) {
                // An array is stored as a 32-bit count with the pointer to its elements 8 bytes
                // further on; a vector, below, as a begin pointer followed by an end pointer.
                std::uint32_t n = 0;
                std::memcpy(&n, record + leaf.offset, sizeof n);
                std::memcpy(&first, record + leaf.offset + 8, sizeof first);
                count = first != nullptr ? n : 0;
            } else {
                const unsigned char* end = nullptr;
                std::memcpy(&first, record + leaf.offset, sizeof first);
                std::memcpy(&end, record + leaf.offset + sizeof first, sizeof end);
                // The distance is in bytes: 24 bytes of 8-byte elements are 3. A null begin or an
                // element size of 0 counts as empty, the latter to avoid a division by zero.
                count = first != nullptr && leaf.element_size != 0
                            ? static_cast<std::size_t>(end - first) / leaf.element_size
                            : 0;
            }
            for (std::size_t k = 0; k < count; ++k) {
                read(port, leaf.elements, first + k * leaf.element_size);
            }
            continue;
        }
        Series& series = port.series[leaf.series];
        // Frame and value are added together, so the n-th value belongs to the n-th frame point.
        series.frames.add(at);
        series.values.push_back(number_at(kind, record + leaf.offset));
    }
}

void Report::record(std::size_t input, const void* data) {
    // The values are copied out as doubles during the call; the record itself is not held on to.
    if (input < ports_.size()) {
        Port& port = ports_[input];
        read(port, port.leaves, static_cast<const unsigned char*>(data));
    }
}

void Report::block_run(std::uint32_t id, const std::string& path, unsigned causes,
                       std::uint64_t begin, std::uint64_t end, bool failed) {
    next_->block_run(id, path, causes, begin, end, failed);
    // Ids index both vectors, which grow to the largest id seen. An id skipped so far keeps an
    // empty path, by which write() knows to leave it out.
    if (id >= run_paths_.size()) {
        run_paths_.resize(id + 1);
        runs_.resize(id + 1);
    }
    if (run_paths_[id].empty()) {
        run_paths_[id] = path;
    }
    runs_[id].add(frame(), static_cast<double>(end - begin));
}

void Report::bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) {
    next_->bus_dispatch(begin, end, messages);
}

void Report::timer(std::uint64_t begin, std::uint64_t end) {
    next_->timer(begin, end);
}

void Report::write(runtime::Pipeline& pipeline, const runtime::RunTrace* trace,
                   std::chrono::steady_clock::duration loop_time) {
    using Ms = std::chrono::duration<double, std::milli>;
    // No further record may change the series while they are being written.
    if (recorder_ != nullptr) {
        recorder_->set_observer(nullptr);
    }
    ordered_json data;
    data["version"] = 1;
    data["pipeline"] = pipeline_file_;
    data["last_frame"] = frame();
    data["graph"] = {{"svg", graph_svg_}, {"error", graph_error_}};

    ordered_json ports = ordered_json::array();
    for (const Port& port : ports_) {
        ordered_json series = ordered_json::array();
        for (const Series& s : port.series) {
            series.push_back(series_json(s.name, s.style, s.frames, s.values));
        }
        ports.push_back({{"block", port.block},
                         {"port", port.port},
                         {"datatype", port.datatype},
                         {"series", std::move(series)}});
    }
    data["ports"] = std::move(ports);

    ordered_json facts = ordered_json::array();
    for (const auto& [block, object] : facts_) {
        facts.push_back({{"block", block}, {"facts", ordered_json::parse(object)}});
    }
    data["facts"] = std::move(facts);

    ordered_json sections = ordered_json::array();
    for (const std::string& line : section_lines_) {
        sections.push_back(ordered_json::parse(line, nullptr, false));
    }
    data["sections"] = std::move(sections);

    // What --stats prints; the times only when the run was timed.
    const double loop_ms = std::max(Ms(loop_time).count(), 1e-9);
    ordered_json blocks = ordered_json::array();
    const auto totals =
        trace != nullptr ? trace->block_totals() : std::vector<runtime::RunTrace::BlockTotals>{};
    for (const auto& leaf : pipeline.leaf_stats()) {
        ordered_json row{{"block", leaf.path}, {"runs", leaf.runs}, {"exceptions", leaf.errors}};
        if (trace != nullptr) {
            double total_ms = 0;
            // Times are matched to blocks by path; a block the trace does not know keeps 0 ms.
            for (const auto& t : totals) {
                if (t.path == leaf.path) {
                    total_ms = Ms(t.total).count();
                }
            }
            row["ms"] = total_ms;
            // 2 ms over 4 runs is 2 * 1000 / 4 = 500 microseconds each; a block that never ran
            // gets 0 instead of a division by zero.
            row["us_each"] =
                leaf.runs != 0 ? total_ms * 1000.0 / static_cast<double>(leaf.runs) : 0.0;
            // loop_ms is at least 1e-9, so even a loop time of zero can be divided by.
            row["loop_share"] = 100.0 * total_ms / loop_ms;
        }
        blocks.push_back(std::move(row));
    }
    ordered_json stats{{"timed", trace != nullptr}, {"loop_ms", loop_ms}, {"blocks", blocks}};
    if (trace != nullptr) {
        stats["bus_dispatches"] = trace->bus_dispatches();
        stats["bus_ms"] = Ms(trace->bus_total()).count();
        stats["timers"] = trace->timers();
        stats["timer_ms"] = Ms(trace->timer_total()).count();
    }
    stats["signals_dropped"] = host::dropped_signals();
    data["stats"] = std::move(stats);

    // Run durations in microseconds, from stamp ticks measured against the clock.
    ordered_json runs = ordered_json::array();
    // Without watch_runs there is no starting clock or stamp to scale by, and "runs" stays empty.
    if (next_ != nullptr) {
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - runs_began_)
                .count();
        const auto ticks = static_cast<double>(Tracer::stamp() - runs_began_stamp_);
        // The average over the whole run: 2e9 ns over 6e9 ticks is 1/3 ns per tick, so a run of
        // 3000 ticks took 1 microsecond.
        const double us_per_tick = ticks > 0 ? ns / ticks / 1000.0 : 0.0;
        for (std::size_t id = 0; id < run_paths_.size(); ++id) {
            if (run_paths_[id].empty()) {
                continue;
            }
            std::vector<double> us(runs_[id].ticks);
            for (double& v : us) {
                // Rounded to float here, so that encoded_values finds every value exact and picks
                // the shorter f32 form.
                v = static_cast<float>(v * us_per_tick);
            }
            Report::FrameRuns frames;
            for (const double frame : runs_[id].frames) {
                frames.add(frame);
            }
            ordered_json series = series_json(run_paths_[id], "points", frames, us);
            // 0 means that every run is there; otherwise the points are the shortest and longest
            // run of each stretch of that many frames.
            series["bucket"] = runs_[id].bucket;
            runs.push_back(std::move(series));
        }
    }
    data["runs"] = std::move(runs);

    ordered_json log = ordered_json::array();
    for (const LogLine& line : log_) {
        log.push_back({line.level, line.block, line.frame, line.text});
    }
    data["log"] = std::move(log);
    data["log_left_out"] = log_left_out_;

    // Log texts may hold bytes that are not valid UTF-8. This handler puts the replacement
    // character in their place, where the default one would throw and lose the report.
    std::string text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Inside a script element no "</script" may appear: '<' only occurs in strings there.
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t at = std::min(text.find('<', from), text.size());
        safe.append(text, from, at - from);
        if (at < text.size()) {
            safe += "\\u003c";
        }
        from = at + 1;
    }
    file_ << page(safe);
    // A full disk may only show when the buffer is written out, so the flush comes before the
    // test.
    file_.flush();
    if (!file_) {
        throw InputError("--report: cannot write " + path_.string() + ": " + std::strerror(errno));
    }
    file_.close();
}

std::string Report::page(const std::string& data) const {
    // The markers in the template's order, each filled once, so that no inserted text is
    // searched for the next.
    const std::string_view page_template = report_assets::kTemplate;
    const std::pair<std::string_view, std::string_view> fills[] = {
        {"/*@CHART_JS@*/", report_assets::kChartJs},
        {"/*@PAGE_JS@*/", report_assets::kPageJs},
        {"@DATA@", data}};
    std::string page;
    page.reserve(page_template.size() + data.size() + report_assets::kChartJs.size() +
                 report_assets::kPageJs.size());
    std::size_t from = 0;
    for (const auto& [marker, text] : fills) {
        const auto at = page_template.find(marker, from);
        // Also reached when the markers are out of order, since each search starts behind the
        // previous marker. The template is built into the program, hence a logic_error and not an
        // InputError.
        if (at == std::string_view::npos) {
            throw std::logic_error("the report's template has no " + std::string(marker));
        }
        page.append(page_template.substr(from, at - from));
        page.append(text);
        from = at + marker.size();
    }
    page.append(page_template.substr(from));
    return page;
}

}  // namespace Vistrel::runner
