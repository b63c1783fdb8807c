/*
 * Formats log entries and passes them to an installed sink or, without one, to standard error and,
 * under systemd, the journal too. logger drops entries above an atomic threshold, formats the
 * others and hands them to emit, which takes the mutex, checks the threshold again and writes. The
 * name shown with an entry comes from a per-thread pointer.
 */
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "vistrel/host.h"
#include "vistrel/log.h"

namespace Vistrel {

namespace {

struct LogState {
    std::mutex mutex;
    host::LogSink sink;
    int threshold = 2;
    std::string unnamed = "-";  // names entries made outside any block
    // Under systemd the journal gets the entries too.
    bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
};

// Built on first use, so logging also works while other static objects are still being
// constructed.
LogState& state() {
    static LogState s;
    return s;
}

// Read without the lock on every entry; the locked copy in LogState decides under it.
std::atomic<int> g_threshold{2};

int priority(int level) {
    switch (level) {
        case 1:
            return LOG_ERR;
        case 2:
            return LOG_WARNING;
        case 3:
            return LOG_INFO;
        default:
            return LOG_DEBUG;
    }
}

void emit(int level, std::string_view text) {
    LogState& s = state();
    const std::string& block = host::current_block_name();
    std::lock_guard lock(s.mutex);
    if (level > s.threshold) {
        return;
    }
    // The sink runs with the mutex held, so it must not log or change the log settings itself: the
    // mutex is not recursive.
    if (s.sink) {
        s.sink(level, block, text);
        return;
    }
    // An entry is one line: a text that ends in its own line end would leave an empty one.
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    const char* name = block.empty() ? s.unnamed.c_str() : block.c_str();
    std::fprintf(stderr, "[%d] %s: %.*s\n", level, name, static_cast<int>(text.size()),
                 text.data());
    if (s.journal) {
        sd_journal_print(priority(level), "%s: %.*s", name, static_cast<int>(text.size()),
                         text.data());
    }
}

}  // namespace

void logger(int level, const char* format, ...) {
    if (!log_enabled(level)) {
        return;
    }
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    // vsnprintf returns the length without the ending NUL: 511 fits into small, 512 does not and
    // is formatted again. That pass needs the copy, because the first one has used up args.
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        emit(level, std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.resize(static_cast<size_t>(n));
    emit(level, big);
}

bool log_enabled(int level) {
    return level <= g_threshold.load(std::memory_order_relaxed);
}

ilog::~ilog() {
    if (!bad()) {
        // The text goes through "%s" so that a percent sign in it is not taken for a format.
        logger(level_, "%s", str().c_str());
    }
}

namespace host {

void set_log_sink(LogSink sink) {
    std::lock_guard lock(state().mutex);
    state().sink = std::move(sink);
}

void set_log_threshold(int level) {
    std::lock_guard lock(state().mutex);
    // Both copies change under the lock, so two callers at once cannot leave them different.
    state().threshold = level;
    g_threshold.store(level, std::memory_order_relaxed);
}

void set_log_name(std::string name) {
    std::lock_guard lock(state().mutex);
    state().unnamed = std::move(name);
}

int log_threshold() {
    std::lock_guard lock(state().mutex);
    return state().threshold;
}

namespace detail {
thread_local constinit const std::string* current_block = nullptr;
thread_local constinit const std::vector<InPortInternal*>* inputs_set = nullptr;
}  // namespace detail

const std::string& current_block_name() {
    // Gives callers outside any block an empty string that a reference can safely point to.
    static const std::string none;
    return detail::current_block != nullptr ? *detail::current_block : none;
}

}  // namespace host
}  // namespace Vistrel
