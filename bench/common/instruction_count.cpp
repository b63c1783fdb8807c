/*
 * Starts the running executable again under valgrind, with its stderr sent into a pipe, and takes
 * the instruction total from the text callgrind prints there. The steps depend on their order:
 * spawn, close the parent's write end, read to end of file, reap the child, then parse. Each
 * failure fills the reason and returns an empty optional.
 */
#include "instruction_count.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vistrel/unique_fd.h"

extern char** environ;

namespace bench_support {

std::optional<std::uint64_t> counted_instructions(const std::string& function,
                                                  const std::vector<std::string>& args,
                                                  std::string& why) {
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        why = std::string("/proc/self/exe: ") + std::strerror(errno);
        return std::nullopt;
    }
    self[length] = '\0';
    std::vector<std::string> words = {"valgrind",
                                      "--tool=callgrind",
                                      "--callgrind-out-file=/dev/null",
                                      "--collect-atstart=no",
                                      "--toggle-collect=" + function,
                                      self};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, which must not change from here until the spawn.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int ends[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on its stderr stays open.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    Vistrel::UniqueFd read_end(ends[0]);
    Vistrel::UniqueFd write_end(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "valgrind", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        why = std::string("valgrind: ") + std::strerror(spawned);
        return std::nullopt;
    }
    // While the parent held this end open, the read loop would never see end of file.
    write_end.reset();
    std::string output;
    char buffer[4096];
    // Reading comes before waiting, because a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t got = read(read_end.get(), buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the counted run failed: " + output;
        return std::nullopt;
    }
    const char* const marker = "Collected : ";
    const std::size_t at = output.find(marker);
    if (at == std::string::npos) {
        why = "callgrind printed no count: " + output;
        return std::nullopt;
    }
    // Parsing stops at the first non-digit, so "Collected : 5120" followed by a newline gives
    // 5120.
    return std::strtoull(output.c_str() + at + std::strlen(marker), nullptr, 10);
}

}  // namespace bench_support
