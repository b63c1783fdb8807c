#pragma once

// --report FILE.html: one page of what the run did, written when it ends. The page (its
// template under report/, Chart.js inlined) reads everything from one JSON block; this
// gathers that data during the run without adding work per frame: the recorder tells it of
// each record it writes (columns grow amortised), the log sink and the sections' stream are
// copied, and with --trace the block runs are kept as they are told to the trace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vistrel/builtin/blocks.h"
#include "vistrel/builtin/recorder.h"
#include "vistrel/runtime/tracer.h"

namespace Vistrel::runtime {
class Pipeline;
class RunTrace;
}  // namespace Vistrel::runtime

namespace Vistrel::runner {

class Report final : public builtin::Recorder::Observer, public runtime::Tracer {
  public:
    // Opens `path` now, so that a file that cannot be written is refused before the run, and
    // takes the log over (each entry still goes to standard error). Throws InputError.
    Report(std::filesystem::path path, const builtin::RunHooks& hooks, std::string pipeline_file);
    ~Report() override;
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    // The recorder "record", if the pipeline has one: its inputs become the page's plots.
    void watch_recorder(runtime::Pipeline& pipeline);
    // What sections print goes to `out` and into the page.
    std::ostream& tee(std::ostream& out);
    // After set-up: the graph (drawn by dot, or why not) and the blocks' facts.
    void set_up(runtime::Pipeline& pipeline);
    // Each block run goes on to `next` and is kept for the page's run-duration plot.
    void watch_runs(runtime::Pipeline& pipeline, runtime::Tracer& next);
    // Writes the page. `trace` gives the times of the timing table, when the run had one.
    // Throws InputError when the file cannot be written.
    void write(runtime::Pipeline& pipeline, const runtime::RunTrace* trace,
               std::chrono::steady_clock::duration loop_time);

    void record(std::size_t input, const void* data) override;
    void block_run(std::uint32_t id, const std::string& path, unsigned causes, std::uint64_t begin,
                   std::uint64_t end, bool failed) override;
    void bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) override;
    void timer(std::uint64_t begin, std::uint64_t end) override;

    // A value in a record that the page plots: a number at its offset, or an array or vector
    // whose elements' values are plotted as points.
    struct Leaf {
        std::size_t offset = 0;
        int kind = 0;  // codec::Layout::Kind
        std::size_t series = 0;
        std::size_t element_size = 0;
        std::vector<Leaf> elements;
    };
    // Frames as runs of equal steps ([step, count, ...]: 0, 1, 2, 3 is [0, 1, 1, 3]), made
    // as they come, so that a port published every frame costs a few numbers however long
    // the run.
    class FrameRuns {
      public:
        void add(double frame) {
            const double step = frame - last_;
            last_ = frame;
            ++points_;
            if (!runs_.empty() && runs_[runs_.size() - 2] == step) {
                ++runs_.back();
            } else {
                runs_.insert(runs_.end(), {step, 1.0});
            }
        }
        const std::vector<double>& runs() const { return runs_; }
        std::size_t points() const { return points_; }

      private:
        std::vector<double> runs_;
        double last_ = 0;
        std::size_t points_ = 0;
    };
    struct Series {
        std::string name;
        std::string style;  // "line", "step", "points"
        FrameRuns frames;
        std::vector<double> values;
    };
    struct Port {
        std::string block;
        std::string port;
        std::string datatype;
        std::vector<Leaf> leaves;
        std::vector<Series> series;
    };
    // One block's run durations (stamp ticks) by frame: every run, until there are too many
    // to keep; then, for frames in buckets of `bucket`, the shortest and the longest run of
    // each, in frame order, the buckets widened as the run goes on.
    struct RunSeries {
        std::vector<double> frames;
        std::vector<double> ticks;
        double bucket = 0;  // 0 while every run is kept
        void add(double frame, double ticks);

      private:
        void rebucket(double width);
    };
    struct LogLine {
        int level;
        std::string block;
        double frame;
        std::string text;
    };

  private:
    class TeeBuffer;
    double frame() const;
    void read(Port& port, const std::vector<Leaf>& leaves, const unsigned char* record);
    std::string page(const std::string& data) const;

    std::filesystem::path path_;
    std::ofstream file_;
    const builtin::RunHooks& hooks_;
    std::string pipeline_file_;
    std::vector<Port> ports_;
    builtin::Recorder* recorder_ = nullptr;
    std::vector<LogLine> log_;
    std::uint64_t log_left_out_ = 0;
    std::thread::id run_thread_ = std::this_thread::get_id();
    std::vector<std::string> section_lines_;
    std::unique_ptr<TeeBuffer> tee_buffer_;
    std::unique_ptr<std::ostream> tee_stream_;
    std::string graph_svg_;
    std::string graph_error_;
    std::vector<std::pair<std::string, std::string>> facts_;  // block, JSON object
    // Block runs by tracer id: frame and duration in stamp ticks.
    runtime::Tracer* next_ = nullptr;
    std::vector<std::string> run_paths_;
    std::vector<RunSeries> runs_;
    std::chrono::steady_clock::time_point runs_began_;
    std::uint64_t runs_began_stamp_ = 0;
};

}  // namespace Vistrel::runner
