// Parsing one 128-byte chunk of opticsd answers, against the read(2) that brings it.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "opticsd_socket.h"
#include "vistrel/host.h"
#include "vistrel/unique_fd.h"

namespace {

// Several status lines, padded with a line that matches nothing to exactly 128 bytes.
std::string status_chunk() {
    std::string chunk =
        "OK 1021\r\nCOMPLETE 1021\r\nOK 1022\r\nCANCEL 1022\r\nOK 1023\r\nCOMPLETE 1023\r\n"
        "OK 1\r\nCOMPLETE 1\r\nOK 2\r\n";
    // The nine lines above take 94 bytes, so 32 fill characters and the final CRLF make 128. The
    // lines must stay within 126 bytes: the subtraction is unsigned and would wrap round.
    chunk += std::string(128 - 2 - chunk.size(), 'x');
    chunk += "\r\n";
    return chunk;
}

// Also 128 bytes, 60 of them status lines, so that its time can be held against status_chunk()'s;
// the ERR line stands between ordinary answers.
std::string chunk_with_error() {
    std::string chunk = "OK 7\r\nERR 4 Motor busy 7\r\nCANCEL 7\r\nOK 8\r\nCOMPLETE 8\r\nOK 9\r\n";
    chunk += std::string(128 - 2 - chunk.size(), 'x');
    chunk += "\r\n";
    return chunk;
}

// Both ends of a connected stream. Only `peer` is closed by this struct; whoever takes `ours` must
// close it. Declared before the socket under test, a Pair is destroyed after it, so the peer end
// outlives the socket.
struct Pair {
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::abort();
        }
        ours = fds[0];
        peer = Vistrel::UniqueFd(fds[1]);
    }
    int ours;  // handed to the socket under test
    Vistrel::UniqueFd peer;
};

void parse_move_responses(benchmark::State& state, const std::string& chunk) {
    Pair pair;
    DioptreSocket socket(pair.ours);
    std::vector<DioptreSocketResponse> responses;
    // Room for more than the nine status lines of a chunk, made once before timing so that the
    // vector need not grow in the loop.
    responses.reserve(16);
    for (auto _ : state) {
        socket.parse_move_responses(chunk, responses);
        benchmark::DoNotOptimize(responses.data());
        benchmark::ClobberMemory();
    }
    state.counters["responses"] = static_cast<double>(responses.size());
}

void BM_ParseMoveResponses(benchmark::State& state) {
    parse_move_responses(state, status_chunk());
}
BENCHMARK(BM_ParseMoveResponses);

// With an ERR line whose entry the threshold drops: nothing of the entry is built.
void BM_ParseMoveResponsesWithErrLine(benchmark::State& state) {
    Vistrel::host::set_log_threshold(0);
    parse_move_responses(state, chunk_with_error());
    // Later benchmarks run in the same process and must not inherit the threshold of 0.
    Vistrel::host::set_log_threshold(2);
}
BENCHMARK(BM_ParseMoveResponsesWithErrLine);

// The same two scans done by std::regex with the patterns themselves, for comparison.
void BM_ParseMoveResponsesStdRegex(benchmark::State& state) {
    const std::string chunk = status_chunk();
    // Compiled outside the loop: only the matching is timed.
    const std::regex ok(std::string(opticsd::dioptre_ok_regex));
    const std::regex err(std::string(opticsd::err_regex));
    std::vector<DioptreSocketResponse> responses;
    responses.reserve(16);
    for (auto _ : state) {
        // clear() keeps the capacity reserved above.
        responses.clear();
        for (std::sregex_iterator it(chunk.begin(), chunk.end(), err), end; it != end; ++it) {
            benchmark::DoNotOptimize(&*it);
        }
        for (std::sregex_iterator it(chunk.begin(), chunk.end(), ok), end; it != end; ++it) {
            // Group 1 is the keyword and group 2 the id: "CANCEL 1022" gives {1022, true, false},
            // and an OK line leaves both flags false.
            const std::string keyword = (*it)[1].str();
            responses.push_back(
                {std::stoi((*it)[2].str()), keyword == "CANCEL", keyword == "COMPLETE"});
        }
        benchmark::DoNotOptimize(responses.data());
    }
}
BENCHMARK(BM_ParseMoveResponsesStdRegex);

void BM_ParseFNumberResponse(benchmark::State& state) {
    Pair pair;
    FNumberSocket socket(pair.ours);
    socket.set_f_number(2.8f);  // id 2, answered by the last line
    std::string chunk = "OK 1019\r\nIDLE 1020\r\nSKIP 1021\r\nOK 1022\r\nIDLE 1023\r\nOK 1\r\n";
    // The 8 bytes kept back are the CRLF that ends the padding and "OK 2" with its own, so the
    // awaited answer comes last in the 128 bytes.
    chunk += std::string(128 - 8 - chunk.size(), 'x');
    chunk += "\r\nOK 2\r\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(socket.parse_f_number_response(chunk));
    }
}
BENCHMARK(BM_ParseFNumberResponse);

void BM_ParseLightMeasure(benchmark::State& state) {
    const std::string chunk = "1234.567890\r\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(OpticsdSocket::parse_light_measure(chunk));
    }
}
BENCHMARK(BM_ParseLightMeasure);

// One bare read(2) of 128 bytes from a socketpair whose buffer was filled beforehand.
void BM_Read128(benchmark::State& state) {
    Pair pair;
    const Vistrel::UniqueFd ours(pair.ours);
    const std::string chunk = status_chunk();
    // Chunks sent but not yet read; the buffer is refilled, untimed, when it reaches zero.
    std::size_t available = 0;
    char buffer[128];
    for (auto _ : state) {
        if (available == 0) {
            state.PauseTiming();
            for (int i = 0; i < 1000; ++i) {
                // Reader and writer are one thread, so a blocking send on a full buffer would
                // never return; MSG_DONTWAIT makes it fail, which ends the refill early.
                if (::send(pair.peer.get(), chunk.data(), chunk.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
                    break;
                }
                ++available;
            }
            state.ResumeTiming();
        }
        // A failed read's -1 differs from 128 too, so this catches errors as well.
        if (::read(ours.get(), buffer, sizeof buffer) != sizeof buffer) {
            state.SkipWithError("short read");
            break;
        }
        --available;
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_Read128);

}  // namespace

// No ratio is checked here: the times are only reported side by side.
BENCHMARK_MAIN();
