/*
 * Starts a child with its standard output and error on two pipes, polls both until each has ended
 * or the deadline passes, then reaps the child and turns its wait status into one number. A child
 * that cannot be started is recorded as a gtest failure and gives a result with status -1 rather
 * than an exception.
 */
#include "run_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "vistrel/unique_fd.h"

extern char** environ;

namespace vistrel_test {

using Vistrel::UniqueFd;

ProcessResult run_process(const std::vector<std::string>& argv_text,
                          const std::function<void(pid_t, const std::string&)>& on_output,
                          std::chrono::seconds timeout) {
    ProcessResult result;
    int out_pipe[2];
    int err_pipe[2];
    if (argv_text.empty() || pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot start a process";
        return result;
    }
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptors dup2 makes do not inherit O_CLOEXEC, so the program keeps 1 and 2 while the
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    // posix_spawn takes mutable char pointers. They point into these copies, which must not change
    // until it returns.
    std::vector<std::string> copies = argv_text;
    std::vector<char*> argv;
    for (auto& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file and each
    // run would last until the time-out.
    out_write.reset();
    err_write.reset();
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn " << argv_text[0] << ": " << spawned;
        return result;
    }

    // Both pipes are drained together, so a child filling one never blocks on it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool acted = false;
    while (out_read || err_read) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
        // An interrupted poll goes round again with the time left worked out afresh.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            UniqueFd& fd = k == 0 ? out_read : err_read;
            // A hang-up also sets revents; the read then takes what is left, and closes the
            // descriptor once it returns 0.
            if (!fd || fds[k].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fd.get(), buffer, sizeof buffer);
            if (got <= 0) {
                fd.reset();
            } else {
                (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
        // Called once, with whatever has arrived so far, which may be part of a line.
        if (on_output && !acted && !result.out.empty()) {
            acted = true;
            on_output(pid, result.out);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit with 3 gives 3, and a death by SIGKILL gives -9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Throws on a line that is not JSON, a blank one included.
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

}  // namespace vistrel_test
