// A whole pipeline, built from its file by the runner's own code in this process, unpaced
// ("rate" 0), its output to a regular file, against a floor measured in the same binary. Per
// frame the floor makes one epoll_wait with time-out 0 on an epoll set of as many
// descriptors as the pipeline's loop watches, reads the clock once for each frame source
// (the clock that source is configured with: a frame source stamps each frame from it), the
// driver stand-in requests the pipeline's blocks made in a steady frame (taken from the
// stand-in's request log and replayed bare), and writes the same output bytes through a
// 64 KiB buffer to the same file, so that both pay the same for their writes.
//
// Why this is the fair comparison: it is the work a frame cannot do without (wait on the
// loop's descriptors, stamp the frame, make the driver requests, write the lines), with
// nothing of the host's own around it, under the same conditions as the pipeline. One of
// those conditions is the process's threads: with a single thread the kernel takes cheaper
// paths for descriptor look-ups (epoll_wait, ioctl), so when the pipeline's run has threads
// of its own (a simulator's service thread, the API client's), the floor runs with as many
// idle threads alive, each blocked on a descriptor of its own; with none, with none.
// The threads a run starts are counted by this binary's own pthread_create, which hands on
// to the C library's.
//
// The pipeline files: the arguments that end in ".json", else examples/datacache.json and
// examples/demo.json. A pipeline's per-frame cost is the difference of two runs (of N and
// 2N frames) divided by N, so building and ending the run do not count; each round measures
// the pipeline and then its floor, interleaved, and of five rounds (--rounds=K) the one
// with the median ratio is reported, since a shared machine's speed changes between rounds;
// its heap allocations per frame (on the pipeline's thread: simulators have threads of
// their own) are counted the same way, and its resident memory after a run of
// 1,000,000 frames is held against one of 100,000 (VISTREL_BENCH_LONG=0 skips that).
// The binary fails when a frame allocates or memory grows, for every pipeline; a ratio over
// its bound (1.5 for the demo and for files named here; 1.4 for examples/datacache.json,
// whose frames are mostly driver requests) fails it too, unless
// VISTREL_BENCH_NO_RATIO_CHECK=1. CPU is the whole process's, so a simulator's thread
// counts too. Run it pinned to two cores (taskset -c A,B) for figures worth comparing.
//
// Simulators: the optics one steps on the pipeline's thread before each frame. It pumps the
// opticsd peer sockets that have something, with one system call of its own (an epoll_wait
// with time-out 0 on the set of those sockets), and its lens model writes the focus record
// through the stand-in's control surface (not a driver request, so not in the log). So for
// a pipeline with the optics service the floor makes one more epoll_wait with time-out 0 on
// a set of three sockets (one per kind of handle), and with its lens one bare write of an
// 8-byte focus record. Nothing else a simulator does is in the floor: any other work it did
// per frame would show in the ratio.
#undef main  // the runner's own main() is built in here renamed

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "bench_support.h"
#include "datacache_driver/datacache_driver.h"
#include "datacache_standin/control.h"

int vistrel_run_main(int argc, char** argv);

namespace {

std::atomic<long> g_threads_started{0};

}  // namespace

// Counts the threads started (by a run's simulators and sections among others), then starts
// the thread as the C library would.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    g_threads_started.fetch_add(1, std::memory_order_relaxed);
    return next(thread, attr, start, arg);
}

namespace {

namespace standin = datacache_standin;
using namespace datacache_driver;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// What the optics simulator does each frame: pump its peers, and write the focus record on
// the lens's channel (-1: no lens). The positioning one only acts on its events.
struct OpticsStep {
    bool peers = false;
    int lens_channel = -1;
};

OpticsStep optics_step(const std::string& path) {
    std::ifstream in(path);
    const nlohmann::json spec = nlohmann::json::parse(in);
    OpticsStep step;
    if (!spec.contains("optics") || spec["optics"].value("service", true) == false) {
        return step;
    }
    step.peers = true;
    const nlohmann::json& optics = spec["optics"];
    if (optics.contains("lens") && optics["lens"].is_object()) {
        step.lens_channel = optics["lens"].value("channel", 0);
    }
    return step;
}

int epoll_of_idle(int kind, std::size_t descriptors, std::vector<int>& owned) {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    owned.push_back(epoll);
    for (std::size_t k = 0; k < descriptors; ++k) {
        int fd = -1;
        if (kind == SOCK_STREAM) {
            int pair[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
            owned.push_back(pair[1]);
            fd = pair[0];
        } else {
            fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        owned.push_back(fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    return epoll;
}

// The clock of each frame source in the file, as the source reads it to stamp a frame.
std::vector<clockid_t> frame_clocks(const std::string& path) {
    std::ifstream in(path);
    const nlohmann::json spec = nlohmann::json::parse(in);
    std::vector<clockid_t> clocks;
    for (const auto& block : spec.at("blocks")) {
        if (block.value("type", "") == "FrameSource") {
            const nlohmann::json config = block.value("config", nlohmann::json::object());
            clocks.push_back(config.value("clock", "monotonic") == "realtime" ? CLOCK_REALTIME
                                                                              : CLOCK_MONOTONIC);
        }
    }
    return clocks;
}

// Threads that do nothing but exist, each blocked on a descriptor of its own, for as long
// as the object lives.
class IdleThreads {
  public:
    explicit IdleThreads(long count) {
        for (long k = 0; k < count; ++k) {
            const int fd = eventfd(0, EFD_CLOEXEC);
            wakes_.push_back(fd);
            threads_.emplace_back([fd] {
                std::uint64_t value = 0;
                [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
            });
        }
    }
    ~IdleThreads() {
        const std::uint64_t one = 1;
        for (std::size_t k = 0; k < threads_.size(); ++k) {
            [[maybe_unused]] const auto n = ::write(wakes_[k], &one, sizeof one);
            threads_[k].join();
            ::close(wakes_[k]);
        }
    }
    IdleThreads(const IdleThreads&) = delete;
    IdleThreads& operator=(const IdleThreads&) = delete;

  private:
    std::vector<int> wakes_;
    std::vector<std::thread> threads_;
};

// The pipeline file with every frame source unpaced.
std::string unpaced_copy(const std::string& path, const std::string& dir) {
    std::ifstream in(path);
    nlohmann::json spec = nlohmann::json::parse(in);
    for (auto& block : spec.at("blocks")) {
        if (block.value("type", "") == "FrameSource") {
            block["config"]["rate"] = 0;
            block["config"].erase("linger_ms");
        }
    }
    const std::string out = dir + "/" + std::filesystem::path(path).filename().string();
    std::ofstream(out) << spec.dump();
    // Plug-ins and data named relative to the file are found beside the copy's original.
    return out;
}

struct RunResult {
    double cpu = 0;
    double wall = 0;
    std::uint64_t allocations = 0;
    std::uintmax_t output_bytes = 0;
    long rss = 0;
    int status = 0;
    long threads = 0;  // started during the run
};

// Runs the runner's main on the file for that many frames, standard output to `out_path`.
RunResult run(const std::string& file, long frames, const std::string& out_path,
              const std::vector<std::string>& options = {}) {
    std::fflush(stdout);
    const int saved = dup(1);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(out, 1);
    ::close(out);
    std::string frames_text = std::to_string(frames);
    std::vector<std::string> args{"vistrel-run", "--frames", frames_text};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // Each run on a fresh driver, as a run of its own process would be: caches left by an
    // earlier run hold records out of time order, which the stand-in answers by a scan.
    standin::reset();
    RunResult r;
    const std::uint64_t allocations = bench_support::allocations();
    const double cpu = cpu_seconds();
    const double wall = wall_seconds();
    const long threads = g_threads_started.load(std::memory_order_relaxed);
    r.status = vistrel_run_main(static_cast<int>(args.size()), argv.data());
    std::cout.flush();
    std::fflush(stdout);
    r.wall = wall_seconds() - wall;
    r.cpu = cpu_seconds() - cpu;
    r.allocations = bench_support::allocations() - allocations;
    r.threads = g_threads_started.load(std::memory_order_relaxed) - threads;
    r.rss = rss_kib();
    dup2(saved, 1);
    ::close(saved);
    std::error_code ignored;
    r.output_bytes = std::filesystem::file_size(out_path, ignored);
    return r;
}

// The requests of one steady frame: the shortest period that the tail of the log repeats
// in (by kind, cache and mode), taken from before the run's last frames.
std::vector<standin::Request> steady_frame(const std::vector<standin::Request>& log) {
    const auto same = [](const standin::Request& a, const standin::Request& b) {
        return a.op == b.op && a.cache_id == b.cache_id && a.mode == b.mode && a.fd == b.fd;
    };
    const std::size_t skip = 64;  // the last frames and the end of the run
    if (log.size() < skip + 8) {
        return {};
    }
    const std::size_t end = log.size() - skip;
    for (std::size_t period = 1; period <= 64 && 4 * period <= end; ++period) {
        bool periodic = true;
        for (std::size_t k = 0; k < 3 * period && periodic; ++k) {
            periodic = same(log[end - 1 - k], log[end - 1 - k - period]);
        }
        if (periodic) {
            return {log.begin() + static_cast<std::ptrdiff_t>(end - period),
                    log.begin() + static_cast<std::ptrdiff_t>(end)};
        }
    }
    return {};
}

// Keeps a value the optimiser would otherwise drop.
template <class T>
void benchmark_keep(const T& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

struct Floor {
    double cpu_per_frame = 0;
    std::size_t requests = 0;
};

// What the floor does besides the requests: what the pipeline's frame waits on, reads and
// writes, and the threads it runs among.
struct FloorShape {
    double bytes_per_frame = 0;  // output, to the file where the pipeline's goes
    std::size_t descriptors = 0;
    OpticsStep optics;
    std::vector<clockid_t> clocks;  // one read of each a frame
    long threads = 0;               // idle threads alive meanwhile
};

// The floor for a frame of `requests` and the rest of `shape`.
Floor measure_floor(const std::vector<standin::Request>& full_log,
                    const std::vector<standin::Request>& frame, const FloorShape& shape,
                    long frames, const std::string& out_path) {
    const OpticsStep optics = shape.optics;
    const IdleThreads idle_threads(shape.threads);
    // The caches as the run's blocks registered them, on descriptors of our own.
    std::map<int, int> fds;                      // the run's descriptor -> ours
    std::map<std::uint32_t, std::uint32_t> ids;  // the run's cache id -> ours
    for (const auto& r : full_log) {
        const bool registers = r.op == standin::Op::register_cache;
        if ((!registers && r.op != standin::Op::create) || r.result < 0) {
            continue;
        }
        auto& fd = fds[r.fd];
        if (fd == 0) {
            fd = ::open(("/dev/datacache" + std::to_string(r.channel)).c_str(), O_RDWR);
        }
        int id = -1;
        if (registers) {
            datacache_register_req req{};
            std::strncpy(req.name, r.name.c_str(), sizeof req.name - 1);
            req.sequential = r.sequential;
            req.any_size = r.any_size;
            id = ::ioctl(fd, DATACACHE_IOC_REGISTER, &req);
        } else {
            datacache_create_req req{};
            std::strncpy(req.name, r.name.c_str(), sizeof req.name - 1);
            req.record_size = r.record_size;
            req.capacity = r.capacity;
            id = ::ioctl(fd, DATACACHE_IOC_CREATE, &req);
        }
        if (id >= 0) {
            ids[static_cast<std::uint32_t>(r.result)] = static_cast<std::uint32_t>(id);
        }
    }
    std::vector<int> idle;
    const int epoll = epoll_of_idle(0, shape.descriptors, idle);
    const int peer_epoll = optics.peers ? epoll_of_idle(SOCK_STREAM, 3, idle) : -1;
    const bool lens = optics.lens_channel >= 0;
    if (lens && !standin::cache_exists(optics.lens_channel, "focus")) {
        standin::create_cache(optics.lens_channel, "focus", 8, 256);
    }
    const unsigned char focus[8] = {};
    // From now on, a microsecond a frame: the records stay in time order, as the lens's.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::vector<unsigned char> record(4096);
    std::vector<unsigned char> times(4096 * 16);
    std::vector<char> buffer(64 * 1024);
    std::size_t used = 0;
    const int sink = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string line(static_cast<std::size_t>(shape.bytes_per_frame + 0.5), 'x');
    const double cpu = cpu_seconds();
    // Descriptors and cache ids looked up once: the loop makes the requests and nothing else.
    std::vector<std::pair<int, std::uint32_t>> targets;
    for (const auto& r : frame) {
        const auto fd = fds.find(r.fd);
        const auto id = ids.find(r.cache_id);
        targets.emplace_back(fd != fds.end() ? fd->second : -1,
                             id != ids.end() ? id->second : r.cache_id);
    }
    for (long f = 0; f < frames; ++f) {
        epoll_event events[64];
        epoll_wait(epoll, events, 64, 0);
        for (const clockid_t clock : shape.clocks) {
            timespec now{};
            clock_gettime(clock, &now);
            benchmark_keep(now);
        }
        if (optics.peers) {
            epoll_wait(peer_epoll, events, 16, 0);
        }
        if (lens) {
            standin::write_record(
                optics.lens_channel, "focus", focus, sizeof focus,
                datacache_driver::timeval{start.tv_sec + f / 1'000'000, f % 1'000'000});
        }
        for (std::size_t k = 0; k < frame.size(); ++k) {
            const standin::Request& r = frame[k];
            const auto [fd, id] = targets[k];
            switch (r.op) {
                case standin::Op::read: {
                    datacache_read_req req{};
                    req.cache_id = id;
                    req.mode = r.mode;
                    req.data = record.data();
                    req.seconds = r.seconds;
                    req.microseconds = r.microseconds;
                    ::ioctl(fd, DATACACHE_IOC_READ, &req);
                    break;
                }
                case standin::Op::write: {
                    datacache_write_req req{};
                    req.cache_id = id;
                    req.data = record.data();
                    req.seconds = r.seconds + f;
                    req.microseconds = r.microseconds;
                    ::ioctl(fd, DATACACHE_IOC_WRITE, &req);
                    break;
                }
                case standin::Op::read_chunk: {
                    datacache_read_chunk_req req{};
                    req.cache_id = id;
                    req.mode = r.mode;
                    req.data = record.data();
                    req.timestamps = reinterpret_cast<datacache_driver::timeval*>(times.data());
                    req.before = r.before;
                    req.after = r.after;
                    ::ioctl(fd, DATACACHE_IOC_READ_CHUNK, &req);
                    break;
                }
                default:
                    break;
            }
        }
        if (used + line.size() > buffer.size()) {
            [[maybe_unused]] const auto n = ::write(sink, buffer.data(), used);
            used = 0;
        }
        std::memcpy(buffer.data() + used, line.data(), line.size());
        used += line.size();
    }
    const double spent = cpu_seconds() - cpu;
    ::close(sink);
    for (int fd : idle) {
        ::close(fd);
    }
    for (const auto& [theirs, ours] : fds) {
        ::close(ours);
    }
    return {spent / static_cast<double>(frames), frame.size()};
}

}  // namespace

int main(int argc, char** argv) {
    // Only the pipeline's own thread counts: simulators run threads of their own.
    const bench_support::CountAllocations counting;
    const char* no_check = std::getenv("VISTREL_BENCH_NO_RATIO_CHECK");
    const bool check_ratio = no_check == nullptr || std::strcmp(no_check, "1") != 0;
    const char* long_env = std::getenv("VISTREL_BENCH_LONG");
    const bool long_run = long_env == nullptr || std::strcmp(long_env, "0") != 0;
    std::vector<std::string> files;
    long frames = 100'000;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.size() > 5 && arg.substr(arg.size() - 5) == ".json") {
            files.push_back(arg);
        } else if (arg.rfind("--frames=", 0) == 0) {
            frames = std::strtol(arg.c_str() + 9, nullptr, 10);
        } else if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::max(1, static_cast<int>(std::strtol(arg.c_str() + 9, nullptr, 10)));
        } else if (arg.rfind("--benchmark_min_time", 0) == 0) {
            frames = 20'000;  // the test command's quick run
            rounds = 1;
        }
    }
    if (files.empty()) {
        files = {VISTREL_SOURCE_DIR "/examples/datacache.json",
                 VISTREL_SOURCE_DIR "/examples/demo.json"};
    }
    char pattern[] = "/tmp/vistrel-pipeline-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string dir = pattern;
    int status = 0;
    for (const auto& original : files) {
        // Beside the original, so that what it names relative to itself is found.
        const std::string file = unpaced_copy(original, dir);
        const std::string out = dir + "/out";
        // Warm: libraries loaded, the stand-in's log at its size.
        RunResult warm = run(file, frames / 10, out);
        if (warm.status != 0) {
            std::fprintf(stderr, "%s: the runner failed (status %d)\n", original.c_str(),
                         warm.status);
            status = 1;
            continue;
        }
        // A short run whose whole request log is kept (each run starts with an empty one): its
        // registrations and a steady frame.
        const RunResult logged = run(file, 300, out);
        const auto log = standin::requests();
        const auto frame = steady_frame(log);
        const double n = static_cast<double>(frames);
        // Each round: the pipeline's per-frame cost and the floor's, taken one after the
        // other, so that both see the machine at the same speed.
        struct Round {
            double cpu;
            double wall;
            Floor floor;
            double report_cpu;  // the same runs with --report, the page written included
            double ratio() const { return cpu / floor.cpu_per_frame; }
        };
        std::vector<Round> measured;
        double allocations = 0;
        double report_allocations = 0;
        double bytes = 0;
        FloorShape shape;
        // epoll_wait's cost does not grow with idle descriptors; 12 is more than these
        // pipelines' loops watch.
        shape.descriptors = 12;
        shape.optics = optics_step(original);
        shape.clocks = frame_clocks(original);
        shape.threads = logged.threads;
        const OpticsStep optics = shape.optics;
        // The default datacache pipeline's frames are mostly driver requests: its bound is
        // tighter.
        const bool datacache =
            std::filesystem::path(original).filename() == "datacache.json" &&
            std::filesystem::path(original).parent_path().filename() == "examples";
        const double bound = datacache ? 1.4 : 1.5;
        for (int round = 0; round < rounds; ++round) {
            const RunResult a = run(file, frames, out);
            const RunResult b = run(file, 2 * frames, out);
            allocations = std::max(
                allocations,
                (static_cast<double>(b.allocations) - static_cast<double>(a.allocations)) / n);
            bytes = (static_cast<double>(b.output_bytes) - static_cast<double>(a.output_bytes)) / n;
            shape.bytes_per_frame = bytes;
            const std::vector<std::string> report{"--report", dir + "/report.html"};
            const RunResult ra = run(file, frames, out, report);
            const RunResult rb = run(file, 2 * frames, out, report);
            report_allocations = std::max(
                report_allocations,
                (static_cast<double>(rb.allocations) - static_cast<double>(ra.allocations)) / n);
            measured.push_back({(b.cpu - a.cpu) / n, (b.wall - a.wall) / n,
                                measure_floor(log, frame, shape, 2 * frames, out),
                                (rb.cpu - ra.cpu) / n});
            if (std::getenv("VISTREL_BENCH_VERBOSE") != nullptr) {
                std::fprintf(stderr, "  round %d: %.0f ns/frame, floor %.0f ns/frame\n", round,
                             measured.back().cpu * 1e9, measured.back().floor.cpu_per_frame * 1e9);
            }
        }
        // The round of the median ratio is reported.
        std::sort(measured.begin(), measured.end(),
                  [](const Round& x, const Round& y) { return x.ratio() < y.ratio(); });
        const Round& median = measured[measured.size() / 2];
        const double cpu = median.cpu;
        const double wall = median.wall;
        const Floor& floor = median.floor;
        const double ratio = median.ratio();
        std::printf(
            "%s: %.0f frames/s, CPU %.0f ns/frame (wall %.0f ns), %.3f allocs/frame, "
            "%.1f output bytes/frame\n",
            std::filesystem::path(original).filename().c_str(), 1.0 / wall, cpu * 1e9, wall * 1e9,
            allocations, bytes);
        std::printf(
            "  floor %.0f ns/frame (epoll_wait%s, %zu clock read%s, %zu stand-in requests, "
            "%.1f bytes through 64 KiB, %ld idle thread%s): %.2fx (bound %.1fx; median of %d "
            "interleaved rounds)%s\n",
            floor.cpu_per_frame * 1e9, optics.peers ? " x2" : "", shape.clocks.size(),
            shape.clocks.size() == 1 ? "" : "s",
            floor.requests + (optics.lens_channel >= 0 ? 1 : 0), bytes, shape.threads,
            shape.threads == 1 ? "" : "s", ratio, bound, rounds,
            bench_support::verdict(ratio <= bound, check_ratio));
        std::printf("  with --report: CPU %.0f ns/frame (%.2fx without), %.3f allocs/frame\n",
                    median.report_cpu * 1e9, median.report_cpu / cpu, report_allocations);
        if (ratio > bound && check_ratio) {
            status = 1;
        }
        // A few allocations of the end of the run (the read-back of a cache that holds a
        // record or two more) differ between the two runs; a frame's would be >= 1.
        if (allocations >= 0.01) {
            std::printf("  heap allocations in steady state\n");
            status = 1;
        }
        if (report_allocations >= 0.01) {
            std::printf("  heap allocations in steady state with --report\n");
            status = 1;
        }
        if (long_run) {
            const RunResult shorter = run(file, 100'000, out);
            const RunResult longer = run(file, 1'000'000, out);
            std::printf(
                "  resident memory after 100,000 frames %ld KiB, after 1,000,000 %ld "
                "KiB\n",
                shorter.rss, longer.rss);
            if (longer.rss > shorter.rss + 1024) {
                std::printf("  memory grows with the frames\n");
                status = 1;
            }
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}
