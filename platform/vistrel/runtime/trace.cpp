// Run totals and the Trace Event Format file (see vistrel/trace.h).

#include "vistrel/trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include "vistrel/runtime/dispatcher.h"

namespace Vistrel::runtime {

namespace {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

RunTrace::RunTrace(const std::filesystem::path& trace_file)
    : origin_(Clock::now()), origin_stamp_(stamp()) {
    if (trace_file.empty()) {
        return;
    }
    file_name_ = trace_file.string();
    file_.reset(std::fopen(file_name_.c_str(), "w"));
    if (!file_) {
        throw std::runtime_error("cannot write " + file_name_ + ": " + std::strerror(errno));
    }
    buffer_.reserve(kBuffered);
}

RunTrace::~RunTrace() {
    try {
        finish();
    } catch (const std::exception&) {
        // Reported by an explicit finish(); a destructor cannot.
    }
}

double RunTrace::ns_per_tick() const {
    if (tick_ns_ != 0) {
        return tick_ns_;
    }
    const std::uint64_t ticks = stamp() - origin_stamp_;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - origin_).count();
    return ticks != 0 ? ns / static_cast<double>(ticks) : 1.0;
}

RunTrace::Clock::duration RunTrace::duration_of(std::uint64_t ticks) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::nano>(static_cast<double>(ticks) * ns_per_tick()));
}

std::string RunTrace::trigger_text(unsigned causes) {
    std::string text;
    auto add_cause = [&](unsigned bit, const char* name) {
        if ((causes & bit) != 0) {
            text += (text.empty() ? "" : "+") + std::string(name);
        }
    };
    add_cause(Dispatcher::cause_input, "input");
    add_cause(Dispatcher::cause_fd_port, "fd port");
    add_cause(Dispatcher::cause_event_port, "event port");
    add_cause(Dispatcher::cause_request, "request");
    return text.empty() ? "none" : text;
}

void RunTrace::block_run(std::uint32_t id, const std::string& path, unsigned causes,
                         std::uint64_t begin, std::uint64_t end, bool failed) {
    if (id >= totals_.size()) {
        totals_.resize(id + 1);
        paths_.resize(id + 1);
    }
    Totals& totals = totals_[id];
    if (totals.runs == 0) {
        paths_[id] = path;
        first_run_order_.push_back(id);
    }
    ++totals.runs;
    totals.failures += failed ? 1 : 0;
    totals.ticks += end - begin;
    add(make_event(Kind::block, failed, id, causes, begin, end));
}

void RunTrace::bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) {
    ++bus_count_;
    bus_ticks_ += end - begin;
    add(make_event(Kind::bus, false, messages, 0, begin, end));
}

void RunTrace::timer(std::uint64_t begin, std::uint64_t end) {
    ++timer_count_;
    timer_ticks_ += end - begin;
    add(make_event(Kind::timer, false, 0, 0, begin, end));
}

RunTrace::Event RunTrace::make_event(Kind kind, bool failed, std::uint32_t id, unsigned causes,
                                     std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t ticks = end - begin;
    return {begin, ticks > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(ticks),
            static_cast<std::uint32_t>(kind) | (failed ? 4u : 0u) | ((causes & 15u) << 3) |
                ((id & 0x1ffffffu) << 7)};
}

void RunTrace::add(const Event& event) {
    if (!file_ || finished_) {
        return;
    }
    if (buffer_.size() == kBuffered) {
        spill();
    }
    buffer_.push_back(event);
}

void RunTrace::spill() {
    if (!spilled_) {
        spilled_.reset(std::tmpfile());
    }
    if (!spilled_ || std::fwrite(buffer_.data(), sizeof(Event), buffer_.size(), spilled_.get()) !=
                         buffer_.size()) {
        failed_write_ = true;
    }
    buffer_.clear();
}

void RunTrace::write_event(const Event& e) {
    std::FILE* f = file_.get();
    std::fputs(first_event_ ? "" : ",\n", f);
    first_event_ = false;
    // Microseconds with three decimals.
    const auto kind = static_cast<Kind>(e.packed & 3u);
    const bool failed = (e.packed & 4u) != 0;
    const unsigned causes = (e.packed >> 3) & 15u;
    const std::uint32_t id = e.packed >> 7;
    const auto begin_ns =
        static_cast<std::int64_t>(static_cast<double>(e.begin - origin_stamp_) * tick_ns_);
    const auto duration_ns = static_cast<std::int64_t>(static_cast<double>(e.duration) * tick_ns_);
    const auto ts_us = begin_ns / 1000;
    const auto ts_ns = begin_ns % 1000;
    const auto dur_us = duration_ns / 1000;
    const auto dur_ns = duration_ns % 1000;
    switch (kind) {
        case Kind::block:
            std::fprintf(f,
                         "{\"name\":%s,\"cat\":\"block\",\"ph\":\"X\",\"ts\":%" PRId64 ".%03" PRId64
                         ",\"dur\":%" PRId64 ".%03" PRId64
                         ",\"pid\":1,\"tid\":1,\"args\":{\"trigger\":\"%s\"%s}}",
                         json_string(paths_[id]).c_str(), ts_us, ts_ns, dur_us, dur_ns,
                         trigger_text(causes).c_str(), failed ? ",\"exception\":true" : "");
            break;
        case Kind::bus:
            std::fprintf(f,
                         "{\"name\":\"bus dispatch\",\"cat\":\"bus\",\"ph\":\"X\",\"ts\":%" PRId64
                         ".%03" PRId64 ",\"dur\":%" PRId64 ".%03" PRId64
                         ",\"pid\":1,\"tid\":1,\"args\":{\"messages\":%" PRIu32 "}}",
                         ts_us, ts_ns, dur_us, dur_ns, id);
            break;
        case Kind::timer:
            std::fprintf(f,
                         "{\"name\":\"timer\",\"cat\":\"timer\",\"ph\":\"X\",\"ts\":%" PRId64
                         ".%03" PRId64 ",\"dur\":%" PRId64 ".%03" PRId64 ",\"pid\":1,\"tid\":1}",
                         ts_us, ts_ns, dur_us, dur_ns);
            break;
    }
    ++written_;
}

void RunTrace::finish() {
    if (!file_ || finished_) {
        return;
    }
    tick_ns_ = ns_per_tick();
    finished_ = true;
    std::FILE* f = file_.get();
    std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n", f);
    if (spilled_) {
        std::rewind(spilled_.get());
        std::vector<Event> chunk(kBuffered);
        std::size_t got = 0;
        while ((got = std::fread(chunk.data(), sizeof(Event), chunk.size(), spilled_.get())) > 0) {
            for (std::size_t k = 0; k < got; ++k) {
                write_event(chunk[k]);
            }
        }
        spilled_.reset();
    }
    for (const Event& e : buffer_) {
        write_event(e);
    }
    buffer_ = {};
    std::fputs(first_event_ ? "" : ",\n", f);
    std::fputs(
        "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,"
        "\"args\":{\"name\":\"vistrel-run\"}},\n"
        "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,"
        "\"args\":{\"name\":\"loop\"}}\n]}\n",
        f);
    const bool failed = failed_write_ || std::fflush(f) != 0 || std::ferror(f) != 0;
    const int error = errno;
    if (std::fclose(file_.release()) != 0 || failed) {
        throw std::runtime_error("cannot write " + file_name_ + ": " + std::strerror(error));
    }
}

std::vector<RunTrace::BlockTotals> RunTrace::block_totals() const {
    std::vector<BlockTotals> out;
    out.reserve(first_run_order_.size());
    for (const std::uint32_t id : first_run_order_) {
        const Totals& t = totals_[id];
        out.push_back({paths_[id], t.runs, t.failures, duration_of(t.ticks)});
    }
    return out;
}

}  // namespace Vistrel::runtime
