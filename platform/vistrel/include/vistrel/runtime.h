#pragma once

// The host runtime: loads plug-ins, builds pipelines of blocks and runs them on one
// thread from one event loop.
//
//   Registry    block types by name, in registration order: those of loaded plug-ins
//               (each keeps its library loaded while its blocks live) and the host's own.
//   Loop        one epoll over watched descriptors, the bus connection and timers, plus
//               a stop request that may come from any thread or a signal handler.
//   Dispatcher  runs blocks on a Loop: watches their fd and event ports, schedules the
//               blocks downstream of an output that was set, runs `process` and clears
//               the triggers after each run.
//   Pipeline    named block instances and their connections, with the lifecycle.
//
// Lifecycle of a Pipeline, all on the caller's thread:
//   add()      constructs each block now, in call (file) order, under its name;
//              a superblock's internal connections are made at once;
//   connect()  "block.port" -> "block.port", from an output to an input;
//   setup()    each top-level block's setup(own configuration), in order; facts() reads
//              what it returned;
//   start()    each top-level block in order; if one throws, those already started are
//              stopped (reverse order) and the exception leaves start();
//   run*()     the loop;
//   stop()     each started block in reverse order; an exception from a stop is logged
//              (level 1) and the others are still stopped;
//   ~Pipeline  stops what is still started, then destroys the blocks in reverse order (a
//              superblock destroys its own children). The loop is destroyed after them.
// A bus handed to attach_bus() must outlive the Pipeline: blocks may hold its slots.
//
// Scheduling. A block is run when an input with triggers_run() was set since its last
// run, when one of its fd ports is ready, or when one of its event ports was fired or
// posted. Only blocks that are pending are visited: nothing is scanned per block and round.
//
// Order. Each leaf has a rank: its place in a dependency order of the connections (any
// input, triggering or not: a block comes after the blocks whose outputs it reads), ties
// going to the block added first (the order they were added; a superblock's leaves in its
// own order). Where connections form a cycle, the cycle is cut at its member added first.
// So a pipeline runs in the order it was added when that order is already one of
// dependencies, and a chain listed consumers first still runs in one pass. The ranks are
// worked out again before the round after connections or blocks change.
//
// For the optics connection this means: a frame source runs before the optics inbound
// block that takes its frame times, wherever either stands in the file. In a round where
// a frame is due and an opticsd answer has come in, the frame is stamped first and the
// answer, read after it, carries a later receive time: it is released at the next frame.
// An answer read in an earlier round is released at this frame. A block feeding the
// superblock's requests (dioptre_ctrl_in, say) runs before the outbound child in the same
// pass whether it stands before or after the superblock. The examples list the frame
// source, then the optics connection, then the blocks that act on what it publishes, as a
// camera's pipeline does.
//
// A round (what the loop does after each wake-up) is made of passes. A pass runs pending
// blocks by rank, each at most once; a block made pending during the pass by one of lower
// rank runs in that pass, one made pending by itself or by one of equal or higher rank (a
// cycle) runs in the next pass. Passes repeat until nothing is pending, at most (number
// of blocks + 1) times per round: a connection cycle that keeps setting outputs goes on
// being run, but the loop still serves the bus, descriptors and stop requests between
// rounds. A run asked for with EventPort::post() comes in the next round. An exception out
// of `process` is, by default, caught, logged at level 1 under the block's name with the
// exception's text, and counted; so is an fd or event port made after start() (in
// `process`, say) that cannot be watched.
//
// Names. A superblock's leaf runs, logs and reports debug values under its path from the
// top-level block ("optics/opticsd_inbound"); its get_name() stays its own. So do its
// start, stop and destruction, and its construction under a Superblock::ChildScope.
//
// Hang-up. An fd port whose descriptor reports a hang-up or an error (the peer closed a
// socket or pipe) stays ready, so it would run its block without end. The port is ready
// for the run after the hang-up is seen; if after that run the descriptor still reports
// it and the run took nothing of what was left to read (or nothing is left), the port is
// no longer watched: it is logged once at level 2 ("fd port 'x' hung up; it is no longer
// watched") and never triggered again. A block that reads a little per run keeps being
// run while it drains what the peer sent before it closed. The port stays the block's.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/bus.h"
#include "vistrel/configuration.h"
#include "vistrel/init_tools.h"
#include "vistrel/port.h"
#include "vistrel/registry.h"
#include "vistrel/unique_fd.h"

namespace Vistrel::runtime {

// A problem the runtime found: a library that does not load, an unknown block type or
// name, a refused connection. The message says what and where.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Opens a shared library (RTLD_NOW | RTLD_LOCAL). The handle closes it when the last
// copy goes. Throws Error with dlerror()'s text.
std::shared_ptr<void> open_library(const std::filesystem::path& path);

class Registry final : public IRegistry {
  public:
    Registry();
    ~Registry() override;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Throws Error when the name is taken (the earlier registration stays).
    void register_factory(std::string type_name, BlockFactory factory) override;

    // Loads a plug-in and calls its `lib_register_cpp`. The types it registers keep the
    // library loaded, and so does every block built from them. Throws Error when the
    // library or its entry cannot be found or the entry returns non-zero; whatever the
    // entry throws leaves here (registrations made before stay made).
    void load_plugin(const std::filesystem::path& path);

    std::vector<std::string> type_names() const;
    bool contains(std::string_view type_name) const;

    // Builds a block under host::BlockContext(name), so constructor logs carry the name.
    // Throws Error for an unknown type; what the constructor throws leaves here.
    UniqueDlPtr<Container> create(const std::string& type_name, const std::string& name,
                                  const BlockConfiguration& config,
                                  const InitTools& tools = get_tools()) const;

  private:
    struct Entry {
        std::string name;
        std::shared_ptr<void> library;  // declared first: released after the factory
        BlockFactory factory;
    };
    const Entry* find(std::string_view type_name) const;

    std::vector<Entry> entries_;
    std::shared_ptr<void> loading_;  // the library whose entry is running
};

// Told by the loop on every round; the Dispatcher is one.
class LoopClient {
  public:
    virtual ~LoopClient() = default;
    // Before each wait (look for new sources here).
    virtual void prepare() {}
    // Whether there is work that must not wait for a descriptor.
    virtual bool has_pending() const = 0;
    // After each wake-up and dispatch of the ready sources.
    virtual void dispatch_pending() = 0;
    // Before a wait that may block (its time-out is not 0): a place to flush output.
    virtual void before_wait() {}
};

// Told of the work the loop does, when one is set on it (Loop::set_tracer; the dispatcher
// reports through its loop's): every block run with what asked for it (Dispatcher cause
// bits), every bus dispatch that processed messages, and every timer that fired. Without
// one the loop and the dispatcher test one pointer and take no time stamp.
class Tracer {
  public:
    // A cheap time stamp: the processor's time-stamp counter where there is one (a few
    // nanoseconds, against some twenty for the clock), else the steady clock in
    // nanoseconds. Tracers turn stamps into times themselves.
    static std::uint64_t stamp() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        return __builtin_ia32_rdtsc();
#else
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
#endif
    }

    virtual ~Tracer() = default;
    // `id` stands for the leaf for the dispatcher's life (never reused); `path` names it.
    virtual void block_run(std::uint32_t id, const std::string& path, unsigned causes,
                           std::uint64_t begin, std::uint64_t end, bool failed) = 0;
    virtual void bus_dispatch(std::uint64_t begin, std::uint64_t end, unsigned messages) = 0;
    virtual void timer(std::uint64_t begin, std::uint64_t end) = 0;
};

// One thread, one epoll. Sources are removed by destroying their handle, which is safe
// at any time, also from inside a handler while the loop dispatches; no handle may
// outlive the loop.
class Loop {
  public:
    using Clock = std::chrono::steady_clock;
    // Gets the epoll events that were reported.
    using Handler = std::function<void(std::uint32_t events)>;

    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    class Watch {
      public:
        Watch() = default;
        ~Watch() { reset(); }
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        void reset();
        explicit operator bool() const { return loop_ != nullptr; }

      private:
        friend class Loop;
        Watch(Loop* loop, void* source) : loop_(loop), source_(source) {}
        Loop* loop_ = nullptr;
        void* source_ = nullptr;
    };

    // Watches a descriptor (level-triggered) for `events` (EPOLLIN, EPOLLOUT); hang-up
    // and error are always reported. Several watches may share a descriptor. The
    // descriptor must stay open while the watch lives. Throws std::system_error.
    [[nodiscard]] Watch watch_fd(int fd, std::uint32_t events, Handler handler);

    // Calls `handler` once, from the loop, when `due` has passed.
    [[nodiscard]] Watch add_timer(Clock::time_point due, std::function<void()> handler);

    // Dispatches an sd-bus connection: its descriptor, its events and its time-out. One
    // bus at a time; it must outlive the attachment. A failing bus is logged (level 1)
    // and detached.
    void attach_bus(sd_bus* bus);
    void detach_bus();
    sd_bus* bus() const { return bus_; }

    // Null for none; the tracer must outlive its use.
    void set_tracer(Tracer* tracer) { tracer_ = tracer; }
    Tracer* tracer() const { return tracer_; }

    void add_client(LoopClient* client);
    void remove_client(LoopClient* client);

    // One round: waits at most `max_wait` (negative: no bound) for a source, dispatches
    // what is ready, the bus, due timers and the clients' pending work.
    void iterate(std::chrono::milliseconds max_wait = std::chrono::milliseconds(-1));

    // Safe from any thread and from a signal handler.
    void request_stop() noexcept;
    bool stop_requested() const noexcept { return stop_.load(std::memory_order_relaxed); }

    // Each returns when a stop is requested (and then clears the request).
    void run();
    // Returns whether `done` held; it is tested before the first round and after each.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void run_for(std::chrono::milliseconds duration);

    struct Source;
    struct FdEntry;

  private:
    struct DispatchScope;
    void remove(void* source);
    void update_interest(FdEntry& entry);
    void prepare_bus();
    void dispatch_bus();
    void dispatch_timers();
    int wait_timeout(std::chrono::milliseconds max_wait, bool pending);
    void fail_bus(const char* what, int error);
    void collect_garbage();

    UniqueFd epoll_;
    UniqueFd stop_fd_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<FdEntry> stop_entry_;
    std::unique_ptr<FdEntry> bus_entry_;
    std::unordered_map<int, std::unique_ptr<FdEntry>> entries_;
    std::vector<std::unique_ptr<Source>> timers_;
    std::vector<LoopClient*> clients_;
    sd_bus* bus_ = nullptr;
    Tracer* tracer_ = nullptr;
    int bus_fd_ = -1;
    std::uint32_t bus_events_ = 0;
    bool bus_ready_ = false;
    std::uint64_t bus_due_usec_ = UINT64_MAX;
    int dispatching_ = 0;
    std::vector<std::unique_ptr<FdEntry>> dead_entries_;
    std::vector<std::unique_ptr<Source>> dead_sources_;
};

// Runs blocks on a loop; see the scheduling notes at the top.
class Dispatcher final : public LoopClient {
  public:
    enum class OnError {
        log_and_count,  // a pipeline: log at level 1, count, go on
        propagate,      // a test: the exception leaves the loop (after the triggers clear)
    };

    explicit Dispatcher(Loop& loop, OnError on_error = OnError::log_and_count);
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Takes a block into the run order: its leaves (get_blocks()) are appended, their fd
    // and event ports watched, and its internal connections (get_connections()) made.
    // Throws Error for a refused internal connection.
    void add(Block& block);
    // Stops running and watching the block's leaves, and disconnects the inputs fed by
    // their outputs. Safe during dispatch. Call before destroying the block.
    void remove(Block& block);

    // Connects an output to an input of a leaf added before. Refused (Error naming both
    // ends, by `from_name` and `to_name`) when the datatype ids differ or the input is
    // already connected. The output may belong to no block (a test's source). `to_top`,
    // when the caller knows it, is the block given to add() whose leaf owns the input: an
    // input made after add() is then looked for there only.
    void connect(OutPortInternal& from, InPortInternal& to, const std::string& from_name,
                 const std::string& to_name, Block* to_top = nullptr);
    // Forgets an output that belongs to no added block, before it is destroyed; the
    // inputs it fed are disconnected.
    void forget_output(OutPortInternal& from);

    // Watches the fd and event ports added since the last look (port_epoch()). Done
    // before every wait too; call it after start() to have errors thrown there.
    void refresh();

    // Asks for a run of a leaf in the next pass.
    void schedule(Block& leaf);
    // Runs a leaf now, as a pass would (under its BlockContext, triggers cleared after).
    // Follows the error policy; returns what process() returned (false after a caught
    // exception).
    bool run(Block& leaf);
    // One round of passes over the pending leaves (what the loop does after a wake-up).
    void run_pending();

    bool contains(const Block& leaf) const;
    bool is_pending(const Block& leaf) const;
    // The leaf that owns the input (null when none).
    Block* owner_of(const InPortInternal& input);
    std::uint64_t runs(const Block& leaf) const;
    std::uint64_t errors(const Block& leaf) const;
    // The leaf's names from its top-level block down ("optics/opticsd_inbound"); its own
    // name for a top-level block. Its runs log and report debug values under this.
    const std::string& path(const Block& leaf) const;
    std::vector<Block*> leaves() const;
    // The leaf's names from its top-level block down ("" when not run here).
    const std::string& path_of(const Block& leaf) const;

    bool has_pending() const override { return pending_ != 0 || !posted_.empty(); }
    void dispatch_pending() override { run_pending(); }
    void prepare() override;
    void before_wait() override {
        if (before_wait_) {
            before_wait_();
        }
    }
    // Called before each wait of the loop that may block.
    void set_before_wait(std::function<void()> hook) { before_wait_ = std::move(hook); }

    // What asked for a run (bits; a run may have several).
    enum Cause : unsigned {
        cause_input = 1,       // a triggering input was set
        cause_fd_port = 2,     // an fd port was ready
        cause_event_port = 4,  // an event port was fired or posted
        cause_request = 8,     // schedule()
    };

    struct Entry;
    struct Fanout;
    // Ranks as bits, with one summary bit per word, so that the lowest one is found in a
    // few word reads however many blocks there are.
    class RankSet {
      public:
        void insert(std::uint32_t rank) {
            const std::size_t word = rank / 64;
            if (word >= words_.size()) [[unlikely]] {
                grow(word);  // only with the blocks: a steady pipeline never gets here
            }
            words_[word] |= std::uint64_t{1} << (rank % 64);
            summary_[word / 64] |= std::uint64_t{1} << (word % 64);
        }
        void erase(std::uint32_t rank) {
            const std::size_t word = rank / 64;
            if (word >= words_.size()) {
                return;
            }
            words_[word] &= ~(std::uint64_t{1} << (rank % 64));
            if (words_[word] == 0) {
                summary_[word / 64] &= ~(std::uint64_t{1} << (word % 64));
            }
        }
        // The lowest rank at or above `from`, or npos.
        std::uint32_t first(std::uint32_t from) const {
            const std::size_t word = from / 64;
            if (word >= words_.size()) {
                return npos;
            }
            if (const std::uint64_t bits = words_[word] & (~std::uint64_t{0} << (from % 64));
                bits != 0) {
                return static_cast<std::uint32_t>(word * 64 +
                                                  static_cast<std::size_t>(std::countr_zero(bits)));
            }
            return first_after(word);
        }
        bool contains(std::uint32_t rank) const {
            const std::size_t word = rank / 64;
            return word < words_.size() && (words_[word] >> (rank % 64) & 1) != 0;
        }
        void clear();
        static constexpr std::uint32_t npos = ~std::uint32_t{0};

      private:
        void grow(std::size_t word);
        std::uint32_t first_after(std::size_t word) const;
        std::vector<std::uint64_t> words_;
        std::vector<std::uint64_t> summary_;
    };

  private:
    Entry* find(const Block& leaf) const;
    // Indexes the inputs the entry's leaf made since it was last looked at.
    void index_inputs(Entry& entry);
    Entry* owner_entry(const InPortInternal& input, Block* top);
    void mark(Entry& entry, unsigned cause);
    void post(Entry& entry, EventPort& port);
    bool run_entry(Entry& entry);
    // After a run: its inputs, outputs, fd and event ports are no longer new.
    void clear_after_run(Entry& entry, Entry* outer);
    void note_set_during_run(InPortInternal* input, const OutPortInternal& source, Entry* owner);
    void scan_ports(Entry& entry);
    // scan_ports() under the error policy: a port that cannot be watched is the block's
    // failure.
    void watch_new_ports(Entry& entry);
    // The hang-up rule (see the scheduling notes at the top).
    void drop_hung_up_ports(Entry& entry);
    void drop(Entry& entry);
    void collect_garbage();
    void rank_entries();
    void push_queue(Entry& entry);
    // Takes a pending entry out of its pass.
    void unqueue(Entry& entry);

    Loop& loop_;
    OnError on_error_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::unordered_map<const Block*, Entry*> by_block_;
    // Input to the entry of its leaf, for the inputs indexed so far (see index_inputs).
    std::unordered_map<const InPortInternal*, Entry*> input_owner_;
    std::unordered_map<const OutPortInternal*, std::unique_ptr<Fanout>> fanouts_;
    // Pending entries by rank: those of the current pass and those of the next one.
    RankSet this_pass_;
    RankSet next_pass_;
    std::vector<Entry*> by_rank_;
    // Posted during a round, for the next one.
    std::vector<std::pair<Entry*, EventPort*>> posted_;
    // Inputs of blocks whose run is under way whose source was set during it, with the
    // generation it had before: such a run consumes only up to that.
    struct SetDuringRun {
        InPortInternal* input;
        const OutPortInternal* source;  // null: connected during the run
        std::uint64_t generation;
        Entry* entry;
    };
    std::vector<SetDuringRun> set_during_run_;
    int in_run_ = 0;                  // runs under way
    Entry* running_entry_ = nullptr;  // the innermost of them
    std::size_t pending_ = 0;
    std::uint32_t next_order_ = 0;
    std::uint32_t next_rank_ = 0;
    std::uint32_t current_rank_ = 0;
    bool in_pass_ = false;
    bool in_round_ = false;
    bool ranks_stale_ = false;
    bool holes_ = false;  // null slots in entries_ left by removals
    std::uint64_t ports_made_seen_ = ~std::uint64_t{0};
    std::function<void()> before_wait_;
    int running_ = 0;
    std::vector<std::unique_ptr<Entry>> dead_;
};

// Runs and errors of one leaf block.
struct BlockStats {
    std::string name;
    std::uint64_t runs = 0;
    std::uint64_t errors = 0;
    std::string path;  // leaves: names from the top-level block down, as the tracer gets them
};

class Pipeline {
  public:
    // `tools` are handed to every factory (host::set_tools is the caller's business).
    explicit Pipeline(const Registry& registry, const InitTools& tools = get_tools());
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Dispatches the bus on this pipeline's loop until the pipeline is destroyed.
    void attach_bus(Bus& bus);
    // Called before each wait of the loop that may block (output is flushed there).
    void set_before_wait(std::function<void()> hook) {
        dispatcher_.set_before_wait(std::move(hook));
    }

    // Constructs a block now. Throws Error for an unknown type or a name used before;
    // what the constructor throws leaves here (and nothing is added).
    Block& add(const std::string& type_name, const std::string& name,
               const BlockConfiguration& config = {});
    // Takes a block built elsewhere, under its own name.
    Block& add(UniqueDlPtr<Container> block, std::string type_name = {});

    // "block.port" (split at the last '.') to "block.port": from an output of one block
    // to an input of another. Throws Error naming the connection when a block or port is
    // unknown, the datatype ids differ, or the input is connected already.
    void connect(std::string_view from, std::string_view to);
    void connect(const std::string& from_block, const std::string& from_port,
                 const std::string& to_block, const std::string& to_port);

    void setup();
    // What the block's setup() returned (empty before setup()). Throws Error for an
    // unknown name.
    const BlockConfiguration& facts(std::string_view block) const;
    void start();  // runs setup() first if it has not run
    void stop();
    bool started() const { return state_ == State::started; }

    // The loop; the pipeline must be started. A stop request ends each of them.
    void run();
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void run_for(std::chrono::milliseconds duration);
    // Safe from any thread, a signal handler, or a block's process().
    void request_stop() noexcept { loop_.request_stop(); }

    // Top-level blocks in order, and lookup by name (null when none).
    std::vector<Block*> blocks() const;
    Block* find(std::string_view name) const;
    const std::string& type_of(std::string_view block) const;

    // A top-level block's runs and errors, summed over its leaves.
    BlockStats stats(std::string_view block) const;
    // Every leaf, in run order.
    std::vector<BlockStats> leaf_stats() const;

    Loop& loop() { return loop_; }
    Dispatcher& dispatcher() { return dispatcher_; }

  private:
    enum class State { building, set_up, started, stopped };
    struct Node {
        std::string name;
        std::string type;
        UniqueDlPtr<Container> block;
        BlockConfiguration facts;
        bool started = false;
    };
    const Node& node(std::string_view name) const;
    void require_running(const char* what) const;

    const Registry& registry_;
    InitTools tools_;
    // Declared first: the loop and the dispatcher outlive every block.
    Loop loop_;
    Dispatcher dispatcher_;
    std::vector<Node> nodes_;
    // Name to place in nodes_: lookups by name stay constant as the pipeline grows.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name_;
    State state_ = State::building;
    bool bus_attached_ = false;
};

}  // namespace Vistrel::runtime
