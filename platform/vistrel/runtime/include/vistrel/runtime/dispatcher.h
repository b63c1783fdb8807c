#pragma once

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

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/port.h"
#include "vistrel/runtime/error.h"
#include "vistrel/runtime/loop.h"

namespace Vistrel::runtime {

// Runs blocks on a loop; see the scheduling notes at the top, and dispatcher.cpp for the
// invariants of its state.
class Dispatcher final : public LoopClient {
  public:
    enum class OnError {
        log_and_count,  // a pipeline: log at level 1, count, go on
        propagate,      // a test: the exception leaves the loop (after the triggers clear)
    };

    // What asked for a run (bits; a run may have several).
    enum Cause : unsigned {
        cause_input = 1,       // a triggering input was set
        cause_fd_port = 2,     // an fd port was ready
        cause_event_port = 4,  // an event port was fired or posted
        cause_request = 8,     // schedule()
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
    // Whether a leaf is pending or an event post waits for the next round.
    bool has_pending() const override { return pending_ != 0 || !posted_.empty(); }

    bool contains(const Block& leaf) const;
    bool is_pending(const Block& leaf) const;
    std::uint64_t runs(const Block& leaf) const;
    std::uint64_t errors(const Block& leaf) const;
    // The leaf's names from its top-level block down ("optics/opticsd_inbound"); its own
    // name for a top-level block, and for a block not run here. Its runs log and report
    // debug values under this.
    const std::string& path(const Block& leaf) const;
    std::vector<Block*> leaves() const;

    // Called before each wait of the loop that may block.
    void set_before_wait(std::function<void()> hook) { before_wait_ = std::move(hook); }

    // What the loop tells it (LoopClient).
    void dispatch_pending() override { run_pending(); }
    void prepare() override;
    void before_wait() override {
        if (before_wait_) {
            before_wait_();
        }
    }

  private:
    struct Entry;
    struct Fanout;
    // Ranks as bits, with one summary bit per word, so that the lowest one is found in a
    // few word reads however many blocks there are.
    class RankSet {
      public:
        // Makes room for ranks up to `rank`; done as blocks are added, never per round.
        void reserve(std::uint32_t rank) {
            if (rank / 64 >= words_.size()) {
                grow(rank / 64);
            }
        }
        // `rank` must be reserved.
        void insert(std::uint32_t rank) {
            const std::size_t word = rank / 64;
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
        // erase() of a rank first() gave: its word is there.
        void erase_present(std::uint32_t rank) {
            const std::size_t word = rank / 64;
            if ((words_[word] &= ~(std::uint64_t{1} << (rank % 64))) == 0) {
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
    // `boundary`, when traced: the time stamp where the run before ended, if it was just
    // before (0: none); it is where this run begins, and becomes where it ends.
    bool run_entry(Entry& entry, std::uint64_t& boundary);
    // After a run: its inputs, outputs, fd and event ports are no longer new.
    void clear_after_run(Entry& entry, Entry* outer);
    // Every port of the entry consumed, after its block made ports.
    void consume_all(Entry& entry);
    // The inputs set during the entry's run keep what was set then for its next run.
    void keep_set_during_run(Entry& entry);
    // The output's listener, made (named `name`) when it has none.
    Fanout& fanout_of(OutPortInternal& output, const std::string& name);
    // Every output of the entry's leaf told to its fanout, with the leaf as its owner.
    void listen_to_outputs(Entry& entry);
    void note_set_during_run(InPortInternal* input, const OutPortInternal& source, Entry* owner);
    void scan_ports(Entry& entry);
    // scan_ports() under the error policy: a port that cannot be watched is the block's
    // failure.
    void watch_new_ports(Entry& entry);
    // The hang-up rule (see vistrel/runtime/dispatcher.h).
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
    // What is under way, all the re-entrancy there is (see the invariants in dispatcher.cpp).
    struct Activity {
        int runs = 0;                // runs of blocks under way (a run may run another)
        Entry* innermost = nullptr;  // the innermost of them
        bool in_round = false;       // run_pending() is under way
        bool in_pass = false;        // a pass of the round has begun running
        std::uint32_t rank = 0;      // the rank the pass is at
    };
    Activity activity_;
    // A run or a round is under way: removed entries wait.
    bool busy() const { return activity_.runs != 0 || activity_.in_round; }
    std::size_t pending_ = 0;
    std::uint32_t next_order_ = 0;
    std::uint32_t next_rank_ = 0;
    bool ranks_stale_ = false;
    bool holes_ = false;  // null slots in entries_ left by removals
    std::uint64_t ports_made_seen_ = ~std::uint64_t{0};
    std::function<void()> before_wait_;
    std::vector<std::unique_ptr<Entry>> dead_;
};

}  // namespace Vistrel::runtime
