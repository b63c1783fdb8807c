#pragma once

// The dispatcher's scheduler: its entries, fan-outs and pending sets. Only the runtime
// sees it; Dispatcher is its public face. See dispatcher.cpp for its invariants.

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
#include "vistrel/runtime/dispatcher.h"
#include "vistrel/runtime/loop.h"

namespace Vistrel::runtime {

class DispatcherCore final : public LoopClient {
  public:
    using OnError = Dispatcher::OnError;
    static constexpr unsigned cause_input = Dispatcher::cause_input;
    static constexpr unsigned cause_fd_port = Dispatcher::cause_fd_port;
    static constexpr unsigned cause_event_port = Dispatcher::cause_event_port;
    static constexpr unsigned cause_request = Dispatcher::cause_request;

    DispatcherCore(Loop& loop, OnError on_error);
    ~DispatcherCore() override;
    DispatcherCore(const DispatcherCore&) = delete;
    DispatcherCore& operator=(const DispatcherCore&) = delete;

    // What Dispatcher offers, as it says there.
    void add(Block& block);
    void remove(Block& block);
    void connect(OutPortInternal& from, InPortInternal& to, const std::string& from_name,
                 const std::string& to_name, Block* to_top = nullptr);
    void forget_output(OutPortInternal& from);
    void refresh();
    void schedule(Block& leaf);
    bool run(Block& leaf);
    void run_pending();
    bool contains(const Block& leaf) const;
    bool is_pending(const Block& leaf) const;
    std::uint64_t runs(const Block& leaf) const;
    std::uint64_t errors(const Block& leaf) const;
    const std::string& path(const Block& leaf) const;
    std::vector<Block*> leaves() const;
    void set_before_wait(std::function<void()> hook) { before_wait_ = std::move(hook); }

    bool has_pending() const override { return pending_ != 0 || !posted_.empty(); }
    void dispatch_pending() override { run_pending(); }
    void prepare() override;
    void before_wait() override {
        if (before_wait_) {
            before_wait_();
        }
    }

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
    // `boundary`, when traced: the time stamp where the run before ended, if it was just
    // before (0: none); it is where this run begins, and becomes where it ends.
    bool run_entry(Entry& entry, std::uint64_t& boundary);
    // After a run: its inputs, outputs, fd and event ports are no longer new.
    void clear_after_run(Entry& entry, Entry* outer);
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
        int busy = 0;                // runs and rounds under way: removed entries wait
        bool in_round = false;       // run_pending() is under way
        bool in_pass = false;        // a pass of the round has begun running
        std::uint32_t rank = 0;      // the rank the pass is at
    };
    Activity activity_;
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
