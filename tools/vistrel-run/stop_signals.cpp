/*
 * Turns SIGINT, SIGTERM and SIGHUP into a stop request when a pipeline is set, or into death by
 * that signal when none is. The first signal honoured is recorded in g_signal, and a one-shot
 * timer raises SIGALRM to kill the process by it if the stop drags on. g_signal is never cleared,
 * so end_by_stop_signal() can still act on it after the run.
 */
#include "stop_signals.h"

#include <signal.h>
#include <time.h>

#include <atomic>

#include "vistrel/runtime.h"

namespace Vistrel::runner {

namespace {

// 0.8 s; tv_nsec must stay below 1,000,000,000.
constexpr long kGraceNanoseconds = 800'000'000;

std::atomic<runtime::Pipeline*> g_target{nullptr};
volatile sig_atomic_t g_signal = 0;  // the one being honoured, 0 before any
timer_t g_timer{};
bool g_have_timer = false;

// Ends the process by the signal's default action (its exit status says which).
void die_by(int signo) {
    signal(signo, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    // A signal is blocked while its own handler runs, so without this the raise would stay pending
    // until the handler returned.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signo);
}

extern "C" void on_stop_signal(int signo) {
    runtime::Pipeline* pipeline = g_target.load();
    if (pipeline == nullptr || g_signal != 0 || !g_have_timer) {
        die_by(signo);
        return;
    }
    g_signal = signo;
    pipeline->request_stop();
    itimerspec grace{};
    grace.it_value.tv_nsec = kGraceNanoseconds;
    timer_settime(g_timer, 0, &grace, nullptr);
}

extern "C" void on_grace_over(int) {
    if (g_signal != 0) {
        die_by(g_signal);
    }
}

}  // namespace

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_grace_over;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    g_have_timer = timer_create(CLOCK_MONOTONIC, &event, &g_timer) == 0;

    action.sa_handler = on_stop_signal;
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signo, &action, nullptr);
    }
}

void set_stop_target(runtime::Pipeline* pipeline) {
    g_target.store(pipeline);
}

void end_by_stop_signal() {
    if (g_signal != 0) {
        die_by(g_signal);
    }
}

void disarm_stop_timer() {
    if (g_have_timer) {
        // A zero it_value disarms a timer.
        const itimerspec off{};
        timer_settime(g_timer, 0, &off, nullptr);
    }
}

}  // namespace Vistrel::runner
