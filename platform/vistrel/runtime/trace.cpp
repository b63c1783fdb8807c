// Run totals and the Trace Event Format file (see vistrel/trace.h).

#include "vistrel/trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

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

std::int64_t ns(Tracer::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

RunTrace::RunTrace(const std::filesystem::path& trace_file) : origin_(Clock::now()) {
    if (trace_file.empty()) {
        return;
    }
    file_name_ = trace_file.string();
    file_.reset(std::fopen(file_name_.c_str(), "w"));
    if (!file_) {
        throw std::runtime_error("cannot write " + file_name_ + ": " + std::strerror(errno));
    }
    buffer_.reserve(kBuffered);
    std::fputs("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n", file_.get());
}

RunTrace::~RunTrace() {
    try {
        finish();
    } catch (const std::exception&) {
        // Reported by an explicit finish(); a destructor cannot.
    }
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
                         Clock::time_point begin, Clock::time_point end, bool failed) {
    if (id >= blocks_.size()) {
        blocks_.resize(id + 1);
        json_names_.resize(id + 1);
    }
    BlockTotals& totals = blocks_[id];
    if (totals.runs == 0) {
        totals.path = path;
        json_names_[id] = json_string(path);
        first_run_order_.push_back(id);
    }
    ++totals.runs;
    totals.failures += failed ? 1 : 0;
    totals.total += end - begin;
    add({Kind::block, failed, id, causes, ns(begin - origin_), ns(end - begin)});
}

void RunTrace::bus_dispatch(Clock::time_point begin, Clock::time_point end, unsigned messages) {
    ++bus_count_;
    bus_total_ += end - begin;
    add({Kind::bus, false, messages, 0, ns(begin - origin_), ns(end - begin)});
}

void RunTrace::timer(Clock::time_point begin, Clock::time_point end) {
    ++timer_count_;
    timer_total_ += end - begin;
    add({Kind::timer, false, 0, 0, ns(begin - origin_), ns(end - begin)});
}

void RunTrace::add(const Event& event) {
    if (!file_ || finished_) {
        return;
    }
    buffer_.push_back(event);
    if (buffer_.size() == kBuffered) {
        flush();
    }
}

void RunTrace::flush() {
    std::FILE* f = file_.get();
    for (const Event& e : buffer_) {
        if (!first_event_) {
            std::fputs(",\n", f);
        }
        first_event_ = false;
        // Microseconds with the nanoseconds kept as decimals.
        const auto ts_us = e.begin_ns / 1000;
        const auto ts_ns = e.begin_ns % 1000;
        const auto dur_us = e.duration_ns / 1000;
        const auto dur_ns = e.duration_ns % 1000;
        switch (e.kind) {
            case Kind::block:
                std::fprintf(f,
                             "{\"name\":%s,\"cat\":\"block\",\"ph\":\"X\",\"ts\":%" PRId64
                             ".%03" PRId64 ",\"dur\":%" PRId64 ".%03" PRId64
                             ",\"pid\":1,\"tid\":1,\"args\":{\"trigger\":\"%s\"%s}}",
                             json_names_[e.id].c_str(), ts_us, ts_ns, dur_us, dur_ns,
                             trigger_text(e.causes).c_str(), e.failed ? ",\"exception\":true" : "");
                break;
            case Kind::bus:
                std::fprintf(
                    f,
                    "{\"name\":\"bus dispatch\",\"cat\":\"bus\",\"ph\":\"X\",\"ts\":%" PRId64
                    ".%03" PRId64 ",\"dur\":%" PRId64 ".%03" PRId64
                    ",\"pid\":1,\"tid\":1,\"args\":{\"messages\":%" PRIu32 "}}",
                    ts_us, ts_ns, dur_us, dur_ns, e.id);
                break;
            case Kind::timer:
                std::fprintf(f,
                             "{\"name\":\"timer\",\"cat\":\"timer\",\"ph\":\"X\",\"ts\":%" PRId64
                             ".%03" PRId64 ",\"dur\":%" PRId64 ".%03" PRId64
                             ",\"pid\":1,\"tid\":1}",
                             ts_us, ts_ns, dur_us, dur_ns);
                break;
        }
        ++written_;
    }
    buffer_.clear();
    if (std::ferror(f) != 0) {
        failed_write_ = true;
    }
}

void RunTrace::finish() {
    if (!file_ || finished_) {
        return;
    }
    flush();
    finished_ = true;
    std::FILE* f = file_.get();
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
        out.push_back(blocks_[id]);
    }
    return out;
}

}  // namespace Vistrel::runtime
