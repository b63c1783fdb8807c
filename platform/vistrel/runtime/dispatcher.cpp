// Runs blocks from the loop. A leaf is pending when something asked for its run; pending
// leaves wait as bits by rank, one set for this pass and one for the next, so a round
// costs what runs, not what exists.
// Output listeners (one fan-out per connected output) only mark leaves pending, so setting
// an output never runs code of another block on the spot.
//
// Invariants.
// - A round is one run_pending(): passes until nothing is pending, at most (leaves + 1).
//   A pass takes the pending entries of this_pass_ by rising rank, each once; when none is
//   left, next_pass_ becomes this_pass_ and the next pass begins at the lowest rank.
// - Pending: `entry.pending` is set exactly when the entry's rank is in this_pass_ or in
//   next_pass_ (never both), pending_ counts such entries and by_rank_[rank] is the entry.
//   mark() is the only way in; unqueue() and the pass loop are the ways out.
// - While a pass runs (activity_.in_pass), an entry marked at or below activity_.rank waits
//   for the next pass, one above it comes later in this pass.
// - During a run anything may happen: the block sets outputs (marking others), runs another
//   block or itself (run()), makes ports, connects, or removes blocks, its own included.
//   So: an entry removed while busy() (a run or a round under way) is dropped at once (no
//   longer alive, pending or reachable by its block) but freed only when neither is; a post
//   during a round waits in posted_ for the next round; a change of connections or blocks
//   only sets ranks_stale_, and ranks are worked out again before the next round; an input
//   whose source is set during its own block's run is noted in set_during_run_, and the
//   run consumes only the generation it had before.
// - activity_ is the whole of the re-entrancy state: runs and innermost describe the runs
//   under way (innermost is the only one when runs == 1), in_round tells a round.

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <bit>
#include <queue>
#include <system_error>

#include "vistrel/host.h"
#include "vistrel/log.h"
#include "vistrel/runtime/dispatcher.h"
#include "vistrel/runtime/error.h"

namespace Vistrel::runtime {

struct Dispatcher::Entry final : EventPortListener {
    // What a run reads first, together.
    Dispatcher* dispatcher = nullptr;
    Block* block = nullptr;
    std::uint32_t rank = 0;  // place in the dependency order
    unsigned causes = 0;     // Cause bits since its last run
    bool alive = true;
    bool pending = false;
    bool scanned = false;
    // Whether set_inputs and set_outputs are kept (at the end); here, where a set reads it.
    bool lists_inputs : 1 = false;
    bool lists_outputs : 1 = false;
    int in_run = 0;  // runs of it under way (a run may run another, or itself)
    unsigned epoch = 0;
    // The ports a run clears, in one list: inputs, outputs, fd ports, event ports, as the
    // block had them at `ports_epoch` (ports are only ever added).
    unsigned ports_epoch = ~0u;
    std::uint32_t n_in = 0;
    std::uint32_t n_out = 0;
    std::uint32_t n_fd = 0;
    std::uint32_t n_event = 0;
    std::vector<Port*> ports;
    std::uint64_t runs = 0;
    std::uint64_t errors = 0;
    // The fd ports' watches, each dropped on its own once its descriptor has hung up.
    struct FdWatch {
        FdPort* port = nullptr;
        Loop::Watch watch;
        bool hung_up = false;  // the wake-up before the run reported a hang-up or error
        int unread = 0;        // bytes waiting then
    };
    std::vector<std::unique_ptr<FdWatch>> fd_watches;
    bool any_hung_up = false;  // some FdWatch::hung_up is set
    std::string path;          // names from the top-level block down, for logs and debug values

    Block* top = nullptr;     // what add() was given
    bool next_pass = false;   // while ranks are worked out: it waits for the next pass
    std::uint32_t order = 0;  // when it was added
    std::size_t fdports_seen = 0;
    std::size_t eventports_seen = 0;
    std::size_t inports_indexed = 0;  // own inputs in the dispatcher's input_owner_
    std::vector<Loop::Watch> watches;
    // A block with many inputs (outputs) has those whose source was set, or that were
    // connected once it was (those set), since its last run listed, each once, so that its
    // run consumes what was set, not every port it has; a block with few consumes them all,
    // which costs less than listing. Last: only such blocks read them.
    std::vector<InPortInternal*> set_inputs;
    std::vector<OutPortInternal*> set_outputs;

    void list_ports() {
        ports.clear();
        for (const auto& p : block->own_inports()) {
            ports.push_back(&p->get_inport_internal());
        }
        for (const auto& p : block->own_outports()) {
            ports.push_back(p.get());
        }
        for (const auto& p : block->own_fdports()) {
            ports.push_back(p.get());
        }
        for (const auto& p : block->own_eventports()) {
            ports.push_back(p.get());
        }
        n_in = static_cast<std::uint32_t>(block->own_inports().size());
        n_out = static_cast<std::uint32_t>(block->own_outports().size());
        n_fd = static_cast<std::uint32_t>(block->own_fdports().size());
        n_event = static_cast<std::uint32_t>(block->own_eventports().size());
        ports_epoch = block->port_epoch();
    }

    void on_post(EventPort& port) override { dispatcher->post(*this, port); }
};

struct Dispatcher::Fanout final : OutPortListener {
    Dispatcher* dispatcher = nullptr;
    OutPortInternal* port = nullptr;
    std::string name;
    // The leaf whose output it is when that leaf lists its outputs (see consume_all()); else
    // null, as for a test's source.
    Entry* owner = nullptr;
    struct Feed {
        InPortInternal* input;
        Entry* owner;
        bool triggers;  // the input asks for a run of its leaf
    };
    std::vector<Feed> inputs;
    // The leaf owning the output, as the last ranking found it (null: not known since the
    // last connection), and whether it feeds one of its own inputs.
    Entry* producer = nullptr;
    bool feeds_producer = false;

    void on_output_set(OutPortInternal&) override;
};

namespace {

// Above this many inputs (outputs), a block's sets are listed for its run to consume.
constexpr std::uint32_t kListedPorts = 8;

// Consumes `n` ports of one kind from `p` on (and moves past them): those listed as set, or
// every one.
template <class P>
inline void consume_ports(bool listed, std::vector<P*>& set, Port* const*& p, std::uint32_t n) {
    if (listed) {
        for (P* port : set) {
            port->consume();
        }
        set.clear();
        p += n;
    } else {
        for (Port* const* end = p + n; p != end; ++p) {
            static_cast<P*>(*p)->consume();
        }
    }
}

std::uint32_t epoll_events(EventMask mask) {
    std::uint32_t events = 0;
    if ((mask & EVENT_READABLE) != 0) {
        events |= EPOLLIN;
    }
    if ((mask & EVENT_WRITABLE) != 0) {
        events |= EPOLLOUT;
    }
    return events;
}

// Bytes waiting on a descriptor; 0 where it cannot tell.
int unread_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

bool still_hung_up(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

// Every leaf below `block` (itself included) with its path.
void collect_paths(Block& block, const std::string& path,
                   std::unordered_map<const Block*, std::string>& paths) {
    paths[&block] = path;
    for (Block* child : block.children()) {
        if (child != nullptr && child != &block) {
            collect_paths(*child, path + "/" + child->get_name(), paths);
        }
    }
}

std::string where_text(const SourceLocation& where) {
    if (where.file == nullptr || *where.file == '\0') {
        return {};
    }
    return std::string(" (") + where.file + ":" + std::to_string(where.line) + ")";
}

}  // namespace

Dispatcher::Dispatcher(Loop& loop, OnError on_error) : loop_(loop), on_error_(on_error) {
    loop_.add_client(this);
}

Dispatcher::~Dispatcher() {
    loop_.remove_client(this);
    for (auto& [port, fanout] : fanouts_) {
        fanout->port->set_listener(nullptr);
    }
    for (auto& e : entries_) {
        if (e && e->alive) {
            for (const auto& p : e->block->own_eventports()) {
                p->set_listener(nullptr);
            }
        }
    }
}

Dispatcher::Entry* Dispatcher::find(const Block& leaf) const {
    auto it = by_block_.find(&leaf);
    return it != by_block_.end() ? it->second : nullptr;
}

bool Dispatcher::contains(const Block& leaf) const {
    return find(leaf) != nullptr;
}

void Dispatcher::add(Block& block) {
    const std::size_t first = entries_.size();
    try {
        std::unordered_map<const Block*, std::string> paths;
        collect_paths(block, block.get_name(), paths);
        for (Block* leaf : block.get_blocks()) {
            if (leaf == nullptr) {
                continue;
            }
            if (contains(*leaf)) {
                throw Error("block '" + leaf->get_name() + "' is run already");
            }
            auto entry = std::make_unique<Entry>();
            entry->dispatcher = this;
            entry->block = leaf;
            entry->top = &block;
            const auto path = paths.find(leaf);
            entry->path = path != paths.end() ? path->second : leaf->get_name();
            entry->order = next_order_++;
            entry->rank = next_rank_++;
            // A rank's slots are there before it is ever pending, so that marking it checks
            // no size.
            if (entry->rank >= by_rank_.size()) {
                by_rank_.resize(entry->rank + 1, nullptr);
            }
            by_rank_[entry->rank] = entry.get();
            this_pass_.reserve(entry->rank);
            next_pass_.reserve(entry->rank);
            by_block_.emplace(leaf, entry.get());
            entries_.push_back(std::move(entry));
            ranks_stale_ = true;
        }
        for (std::size_t i = first; i < entries_.size(); ++i) {
            scan_ports(*entries_[i]);
            index_inputs(*entries_[i]);
        }
        for (const Connection& c : block.get_connections()) {
            const std::string from =
                (c.from != nullptr ? c.from->get_name() : std::string("?")) + "." + c.from_port;
            const std::string to =
                (c.to != nullptr ? c.to->get_name() : std::string("?")) + "." + c.to_port;
            const std::string context = "superblock '" + block.get_name() + "'" +
                                        where_text(c.where) + ": connection '" + from + "' -> '" +
                                        to + "': ";
            OutPortInternal* out = c.from != nullptr ? c.from->get_outport(c.from_port) : nullptr;
            if (out == nullptr) {
                throw Error(context + "no output '" + from + "'");
            }
            InPortInternal* in = c.to != nullptr ? c.to->get_inport(c.to_port) : nullptr;
            if (in == nullptr) {
                throw Error(context + "no input '" + to + "'");
            }
            try {
                connect(*out, *in, from, to);
            } catch (const Error& e) {
                throw Error("superblock '" + block.get_name() + "'" + where_text(c.where) + ": " +
                            e.what());
            }
        }
    } catch (...) {
        remove(block);
        throw;
    }
}

void Dispatcher::drop(Entry& entry) {
    if (!entry.alive) {
        return;
    }
    Block& leaf = *entry.block;
    // What its outputs fed is cut, so no input keeps a pointer into this block.
    for (const auto& out : leaf.own_outports()) {
        forget_output(*out);
    }
    // Its inputs no longer schedule it; only the outputs feeding them know of it.
    for (const auto& in : leaf.own_inports()) {
        InPortInternal& input = in->get_inport_internal();
        if (input.source() != nullptr) {
            if (auto fed = fanouts_.find(input.source()); fed != fanouts_.end()) {
                std::erase_if(fed->second->inputs,
                              [&input](const Fanout::Feed& f) { return f.input == &input; });
            }
        }
        input.connect(nullptr);
    }
    const auto& inports = leaf.own_inports();
    for (std::size_t i = 0; i < entry.inports_indexed && i < inports.size(); ++i) {
        input_owner_.erase(&inports[i]->get_inport_internal());
    }
    for (const auto& p : leaf.own_eventports()) {
        p->set_listener(nullptr);
    }
    entry.watches.clear();
    entry.fd_watches.clear();
    if (entry.pending) {
        // Removed here: a dropped entry may be freed before the next round.
        unqueue(entry);
    }
    std::erase_if(posted_, [&entry](const auto& p) { return p.first == &entry; });
    std::erase_if(set_during_run_, [&entry](const SetDuringRun& r) { return r.entry == &entry; });
    by_block_.erase(entry.block);
    entry.alive = false;
    ranks_stale_ = true;
}

void Dispatcher::remove(Block& block) {
    // A block's leaves were appended together; looked for from the back, where a pipeline
    // being torn down removes them, so that taking down n blocks costs n, not n squared.
    std::size_t end = entries_.size();
    while (end > 0 && !(entries_[end - 1] && entries_[end - 1]->top == &block)) {
        --end;
    }
    std::size_t begin = end;
    while (begin > 0 && (!entries_[begin - 1] || entries_[begin - 1]->top == &block)) {
        --begin;
    }
    for (std::size_t i = begin; i < end; ++i) {
        auto& e = entries_[i];
        if (e && e->top == &block) {
            drop(*e);
            if (busy()) {
                dead_.push_back(std::move(e));
                holes_ = true;  // swept when the run ends
            } else {
                e.reset();
            }
        }
    }
    if (!busy()) {
        entries_.erase(std::remove(entries_.begin() + static_cast<std::ptrdiff_t>(begin),
                                   entries_.begin() + static_cast<std::ptrdiff_t>(end), nullptr),
                       entries_.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

Dispatcher::Fanout& Dispatcher::fanout_of(OutPortInternal& output, const std::string& name) {
    auto& slot = fanouts_[&output];
    if (!slot) {
        slot = std::make_unique<Fanout>();
        slot->dispatcher = this;
        slot->port = &output;
        slot->name = name;
        output.set_listener(slot.get());
    }
    return *slot;
}

void Dispatcher::listen_to_outputs(Entry& entry) {
    for (const auto& out : entry.block->own_outports()) {
        fanout_of(*out, std::string()).owner = &entry;
    }
}

void Dispatcher::index_inputs(Entry& entry) {
    const auto& inports = entry.block->own_inports();
    for (; entry.inports_indexed < inports.size(); ++entry.inports_indexed) {
        input_owner_.emplace(&inports[entry.inports_indexed]->get_inport_internal(), &entry);
    }
}

Dispatcher::Entry* Dispatcher::owner_entry(const InPortInternal& input, Block* top) {
    if (auto found = input_owner_.find(&input); found != input_owner_.end()) {
        return found->second;
    }
    // Made after add() (a recorder makes one per connection): looked for where the caller
    // says, else everywhere.
    if (top != nullptr) {
        for (Block* leaf : top->get_blocks()) {
            if (Entry* e = leaf != nullptr ? find(*leaf) : nullptr) {
                index_inputs(*e);
            }
        }
    } else {
        for (const auto& e : entries_) {
            if (e && e->alive) {
                index_inputs(*e);
            }
        }
    }
    const auto found = input_owner_.find(&input);
    return found != input_owner_.end() ? found->second : nullptr;
}

void Dispatcher::connect(OutPortInternal& from, InPortInternal& to, const std::string& from_name,
                         const std::string& to_name, Block* to_top) {
    const std::string context = "cannot connect '" + from_name + "' to '" + to_name + "': ";
    if (!(from.get_datatype() == to.get_datatype())) {
        throw Error(context + "output '" + from_name + "' carries \"" + from.get_datatype().id() +
                    "\" but input '" + to_name + "' takes \"" + to.get_datatype().id() + "\"");
    }
    if (to.source() != nullptr) {
        auto source = fanouts_.find(to.source());
        const std::string by =
            source != fanouts_.end() ? " (from '" + source->second->name + "')" : std::string();
        throw Error(context + "input '" + to_name + "' is connected already" + by);
    }
    Entry* target = owner_entry(to, to_top);
    if (target == nullptr) {
        throw Error(context + "input '" + to_name + "' belongs to no block that is run");
    }
    Fanout& fanout = fanout_of(from, from_name);
    if (fanout.name.empty()) {
        fanout.name = from_name;  // named by its first connection
    }
    fanout.inputs.push_back({&to, target, to.triggers_run()});
    fanout.producer = nullptr;  // until the next ranking
    to.connect(&from);
    if (target->lists_inputs && from.generation() != 0) {
        target->set_inputs.push_back(&to);
    }
    if (target->in_run != 0) {
        // Connected during its own run: what the source publishes now is consumed with it.
        set_during_run_.push_back({&to, nullptr, 0, target});
    }
    ranks_stale_ = true;
    // A value published before the connection is new to the input too.
    if (from.generation() != 0 && to.triggers_run()) {
        mark(*target, cause_input);
    }
}

void Dispatcher::forget_output(OutPortInternal& from) {
    auto it = fanouts_.find(&from);
    if (it == fanouts_.end()) {
        return;
    }
    for (const Fanout::Feed& feed : it->second->inputs) {
        // No longer fed: not listed as set either, so that a later source lists it once.
        std::erase(feed.owner->set_inputs, feed.input);
        feed.input->connect(nullptr);
    }
    from.set_listener(nullptr);
    fanouts_.erase(it);
    ranks_stale_ = true;
}

void Dispatcher::scan_ports(Entry& entry) {
    Block& leaf = *entry.block;
    if (entry.scanned && leaf.port_epoch() == entry.epoch) {
        return;
    }
    Entry* e = &entry;
    const auto& fdports = leaf.own_fdports();
    while (entry.fdports_seen < fdports.size()) {
        FdPort* port = fdports[entry.fdports_seen++].get();
        auto fd_watch = std::make_unique<Entry::FdWatch>();
        fd_watch->port = port;
        Entry::FdWatch* w = fd_watch.get();
        const std::uint32_t events =
            epoll_events(port->mask()) |
            ((port->mask() & EVENT_READABLE) != 0 ? std::uint32_t{EPOLLRDHUP} : std::uint32_t{0});
        try {
            fd_watch->watch = loop_.watch_fd(port->fd(), events, [this, e, w](std::uint32_t got) {
                w->port->set_ready(true);
                if ((got & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0 && !w->hung_up) {
                    w->hung_up = true;
                    w->unread = unread_bytes(w->port->fd());
                    e->any_hung_up = true;
                }
                mark(*e, cause_fd_port);
            });
            entry.fd_watches.push_back(std::move(fd_watch));
        } catch (const std::system_error& error) {
            throw Error("block '" + leaf.get_name() + "': fd port '" + port->get_name() +
                        "' cannot be watched: " + error.what());
        }
    }
    const auto& eventports = leaf.own_eventports();
    while (entry.eventports_seen < eventports.size()) {
        EventPort* port = eventports[entry.eventports_seen++].get();
        port->set_listener(e);
        try {
            entry.watches.push_back(loop_.watch_fd(port->fd(), EPOLLIN, [this, e, port](auto) {
                if (port->drain()) {
                    mark(*e, cause_event_port);
                }
            }));
        } catch (const std::system_error& error) {
            throw Error("block '" + leaf.get_name() + "': event port '" + port->get_name() +
                        "' cannot be watched: " + error.what());
        }
    }
    // Only when every port is watched: after a failure the next scan goes on with the rest.
    entry.scanned = true;
    entry.epoch = leaf.port_epoch();
}

void Dispatcher::watch_new_ports(Entry& entry) {
    // Each failure skips one port, so this ends.
    for (;;) {
        try {
            scan_ports(entry);
            return;
        } catch (const Error& e) {
            if (on_error_ == OnError::propagate) {
                throw;
            }
            ++entry.errors;
            host::BlockContext context(entry.path);
            logger(1, "%s", e.what());
        }
    }
}

void Dispatcher::refresh() {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i] && entries_[i]->alive) {
            scan_ports(*entries_[i]);
        }
    }
}

void Dispatcher::prepare() {
    // Ports made outside a run (in a bus handler, say): a port that cannot be watched is a
    // failure of its block, as one made in process() is. Looked for only when some block
    // made one since the last look.
    const std::uint64_t made = host::watched_ports_made();
    if (made == ports_made_seen_) {
        return;
    }
    ports_made_seen_ = made;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i] && entries_[i]->alive) {
            watch_new_ports(*entries_[i]);
        }
    }
}

void Dispatcher::RankSet::grow(std::size_t word) {
    words_.resize(word + 1, 0);
    summary_.resize(words_.size() / 64 + 1, 0);
}

std::uint32_t Dispatcher::RankSet::first_after(std::size_t word) const {
    // The next non-empty word after this one, by the summary.
    ++word;
    for (std::size_t s = word / 64; s < summary_.size(); ++s) {
        std::uint64_t bits = summary_[s];
        if (s == word / 64) {
            bits &= word % 64 == 0 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (word % 64);
        }
        if (bits != 0) {
            const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            return static_cast<std::uint32_t>(
                w * 64 + static_cast<std::size_t>(std::countr_zero(words_[w])));
        }
    }
    return npos;
}

void Dispatcher::RankSet::clear() {
    std::fill(words_.begin(), words_.end(), 0);
    std::fill(summary_.begin(), summary_.end(), 0);
}

inline void Dispatcher::push_queue(Entry& entry) {
    // One of lower rank than the block running (or the block itself) waits for the next
    // pass; the rest come later in this one.
    (activity_.in_pass && entry.rank <= activity_.rank ? next_pass_ : this_pass_)
        .insert(entry.rank);
}

void Dispatcher::unqueue(Entry& entry) {
    entry.pending = false;
    --pending_;
    this_pass_.erase(entry.rank);
    next_pass_.erase(entry.rank);
}

inline void Dispatcher::mark(Entry& entry, unsigned cause) {
    if (!entry.alive) {
        return;
    }
    entry.causes |= cause;
    if (!entry.pending) {
        entry.pending = true;
        ++pending_;
        push_queue(entry);
    }
}

void Dispatcher::Fanout::on_output_set(OutPortInternal&) {
    // Listed for consuming when this is the first set since the last consume.
    const std::uint64_t before = port->generation() - 1;
    if (owner != nullptr && port->consumed_generation() == before) {
        owner->set_outputs.push_back(port);
    }
    for (const Feed& feed : inputs) {
        if (feed.owner->lists_inputs && feed.input->consumed_generation() == before) {
            feed.owner->set_inputs.push_back(feed.input);
        }
        if (feed.triggers) {
            dispatcher->mark(*feed.owner, cause_input);
        }
    }
    // An input of a block whose run is under way (a block feeding itself, say) keeps this
    // value new for its next run: noted only then, so a plain run takes no snapshot.
    if (dispatcher->activity_.runs == 0) {
        return;
    }
    // Mostly one run is under way, that of the block setting this output, and it does not
    // feed itself.
    const Entry* const only =
        dispatcher->activity_.runs == 1 ? dispatcher->activity_.innermost : nullptr;
    if (only != nullptr && only == producer && !feeds_producer) {
        return;
    }
    for (const Feed& feed : inputs) {
        if (feed.owner == only || (only == nullptr && feed.owner->in_run != 0)) {
            dispatcher->note_set_during_run(feed.input, *port, feed.owner);
        }
    }
}

void Dispatcher::note_set_during_run(InPortInternal* input, const OutPortInternal& source,
                                     Entry* owner) {
    for (const SetDuringRun& r : set_during_run_) {
        if (r.input == input) {
            return;  // the generation before the first set counts
        }
    }
    set_during_run_.push_back({input, &source, source.generation() - 1, owner});
}

[[gnu::always_inline]] inline void Dispatcher::clear_after_run(Entry& entry, Entry* outer) {
    --entry.in_run;
    --activity_.runs;
    activity_.innermost = outer;
    Port* const* p = entry.ports.data();
    if (entry.block->port_epoch() != entry.ports_epoch) [[unlikely]] {
        consume_all(entry);
        p = entry.ports.data() + entry.n_in + entry.n_out;
    } else {
        consume_ports(entry.lists_inputs, entry.set_inputs, p, entry.n_in);
        consume_ports(entry.lists_outputs, entry.set_outputs, p, entry.n_out);
    }
    if (!set_during_run_.empty()) [[unlikely]] {
        keep_set_during_run(entry);
    }
    if (entry.n_fd + entry.n_event == 0) {
        return;
    }
    for (Port* const* end = p + entry.n_fd; p != end; ++p) {
        static_cast<FdPort*>(*p)->set_ready(false);
    }
    for (Port* const* end = p + entry.n_event; p != end; ++p) {
        static_cast<EventPort*>(*p)->clear();
    }
}

void Dispatcher::keep_set_during_run(Entry& entry) {
    // What was published during the run is new to the next one, from the same source.
    std::erase_if(set_during_run_, [&entry](const SetDuringRun& r) {
        if (r.entry != &entry) {
            return false;
        }
        if (r.input->source() == r.source) {
            r.input->consume(r.generation);
            if (entry.lists_inputs && r.input->is_triggered()) {
                entry.set_inputs.push_back(r.input);
            }
        }
        return true;
    });
}

void Dispatcher::consume_all(Entry& entry) {
    // Ports made since they were listed: nothing was seen of them yet, so every port is
    // consumed, and with nothing left new the block's way of consuming is chosen again (its
    // ports only grow). Listing outputs needs a listener on each, connected or not.
    entry.list_ports();
    for (const auto& in : entry.block->own_inports()) {
        in->get_inport_internal().consume();
    }
    for (const auto& out : entry.block->own_outports()) {
        out->consume();
    }
    entry.set_inputs.clear();
    entry.set_outputs.clear();
    entry.lists_inputs = entry.n_in > kListedPorts;
    entry.lists_outputs = entry.n_out > kListedPorts;
    if (entry.lists_outputs) {
        listen_to_outputs(entry);
    }
}

void Dispatcher::post(Entry& entry, EventPort& port) {
    if (!entry.alive) {
        return;
    }
    if (!activity_.in_round) {
        port.set_triggered();
        mark(entry, cause_event_port);
        return;
    }
    for (const auto& p : posted_) {
        if (p.second == &port) {
            return;
        }
    }
    posted_.emplace_back(&entry, &port);
}

void Dispatcher::schedule(Block& leaf) {
    if (Entry* e = find(leaf)) {
        mark(*e, cause_request);
    }
}

bool Dispatcher::is_pending(const Block& leaf) const {
    const Entry* e = find(leaf);
    return e != nullptr && e->pending;
}

// The one place where a block runs; `entry.causes` says what asked for the run. Inlined in
// the round's loop, so that a run there pays for no call of its own.
[[gnu::always_inline]] inline bool Dispatcher::run_entry(Entry& entry, std::uint64_t& boundary) {
    const unsigned causes = entry.causes;
    entry.causes = 0;
    Block& leaf = *entry.block;
    ++entry.runs;
    Tracer* const tracer = loop_.tracer();
    std::uint64_t errors_before = 0;
    std::uint64_t begin = 0;
    if (tracer != nullptr) {
        errors_before = entry.errors;
        begin = boundary != 0 ? boundary : Tracer::stamp();
    }
    bool result = false;
    ++entry.in_run;
    ++activity_.runs;
    Entry* const outer = activity_.innermost;
    activity_.innermost = &entry;
    {
        host::BlockContext context(entry.path);
        // Told to the run only: a run it makes resets it, and its block then looks at every
        // input, as it does under a runner that does not list them.
        host::detail::inputs_set = entry.lists_inputs ? &entry.set_inputs : nullptr;
        // The triggers are cleared also when the exception goes on to the caller.
        try {
            result = leaf.process();
        } catch (const std::exception& e) {
            host::detail::inputs_set = nullptr;
            if (on_error_ == OnError::propagate) {
                clear_after_run(entry, outer);
                throw;
            }
            ++entry.errors;
            logger(1, "%s", e.what());
        } catch (...) {
            host::detail::inputs_set = nullptr;
            if (on_error_ == OnError::propagate) {
                clear_after_run(entry, outer);
                throw;
            }
            ++entry.errors;
            logger(1, "%s", "unknown exception");
        }
        host::detail::inputs_set = nullptr;
        clear_after_run(entry, outer);
    }
    if (tracer != nullptr) {
        boundary = Tracer::stamp();
        tracer->on_block_run(entry.order, entry.path, causes, begin, boundary,
                             entry.errors != errors_before);
    }
    if (entry.alive) {
        if (entry.any_hung_up) {
            drop_hung_up_ports(entry);
        }
        if (!entry.scanned || leaf.port_epoch() != entry.epoch) {
            watch_new_ports(entry);
        }
    }
    return result;
}

void Dispatcher::drop_hung_up_ports(Entry& entry) {
    entry.any_hung_up = false;
    for (auto& w : entry.fd_watches) {
        if (!w->hung_up || !w->watch) {
            continue;
        }
        w->hung_up = false;
        const int fd = w->port->fd();
        if (!still_hung_up(fd)) {
            continue;
        }
        // Data left after a hang-up is given further runs while they take some of it.
        const int unread = unread_bytes(fd);
        if (unread > 0 && unread < w->unread) {
            continue;
        }
        w->watch.reset();
        host::BlockContext context(entry.path);
        logger(2, "fd port '%s' hung up; it is no longer watched", w->port->get_name().c_str());
    }
}

bool Dispatcher::run(Block& leaf) {
    Entry* e = find(leaf);
    if (e == nullptr) {
        throw Error("block '" + leaf.get_name() + "' is not run by this dispatcher");
    }
    if (e->pending) {
        // Run outside its turn: it no longer waits.
        unqueue(*e);
    }
    std::uint64_t boundary = 0;
    const bool result = run_entry(*e, boundary);
    collect_garbage();
    return result;
}

void Dispatcher::run_pending() {
    if (activity_.in_round) {
        return;  // called from a run: the round under way goes on
    }
    {
        struct Round {
            Dispatcher& d;
            explicit Round(Dispatcher& dispatcher) : d(dispatcher) { d.activity_.in_round = true; }
            ~Round() {
                d.activity_.in_round = false;
                d.activity_.in_pass = false;
            }
        } round(*this);
        if (ranks_stale_) {
            rank_entries();
        }
        // Posted in the last round: due now.
        for (const auto& [entry, port] : posted_) {
            port->set_triggered();
            mark(*entry, cause_event_port);
        }
        posted_.clear();
        const std::size_t bound = by_block_.size() + 1;
        std::size_t passes = 0;
        std::uint32_t from = 0;  // what this pass ran is below
        bool started = false;
        // One time stamp between two runs of the round, when traced.
        std::uint64_t boundary = 0;
        while (pending_ != 0) {
            std::uint32_t rank = this_pass_.first(from);
            if (!started || rank == RankSet::npos) {
                if (passes == bound) {
                    break;  // the rest waits for the next round
                }
                if (rank == RankSet::npos) {
                    // This pass is done: the next one begins at the lowest rank.
                    std::swap(this_pass_, next_pass_);
                    rank = this_pass_.first(0);
                    if (rank == RankSet::npos) {
                        break;
                    }
                }
                ++passes;
                started = true;
                activity_.in_pass = true;
            }
            Entry* e = by_rank_[rank];
            this_pass_.erase_present(rank);
            e->pending = false;
            --pending_;
            activity_.rank = rank;
            from = rank + 1;
            run_entry(*e, boundary);
        }
    }
    collect_garbage();
}

void Dispatcher::rank_entries() {
    ranks_stale_ = false;
    std::vector<Entry*> live;
    live.reserve(by_block_.size());
    for (const auto& e : entries_) {
        if (e && e->alive) {
            live.push_back(e.get());
        }
    }
    for (Entry* e : live) {
        e->next_pass = e->pending && next_pass_.contains(e->rank);
    }
    // `live` is in add order already (entries_ only grows at its end).
    std::unordered_map<const OutPortInternal*, Entry*> producer;
    std::unordered_map<const InPortInternal*, Entry*> consumer;
    for (Entry* e : live) {
        for (const auto& out : e->block->own_outports()) {
            producer.emplace(out.get(), e);
        }
        for (const auto& in : e->block->own_inports()) {
            consumer.emplace(&in->get_inport_internal(), e);
        }
    }
    std::unordered_map<const Entry*, std::size_t> index;
    for (std::size_t i = 0; i < live.size(); ++i) {
        index.emplace(live[i], i);
    }
    std::vector<std::vector<std::size_t>> next(live.size());
    std::vector<std::size_t> incoming(live.size(), 0);
    for (const auto& [port, fanout] : fanouts_) {
        auto from = producer.find(port);
        fanout->producer = from != producer.end() ? from->second : nullptr;
        fanout->feeds_producer = false;
        if (from == producer.end()) {
            continue;  // fed by no block that is run
        }
        const std::size_t a = index.at(from->second);
        for (const Fanout::Feed& feed : fanout->inputs) {
            fanout->feeds_producer = fanout->feeds_producer || feed.owner == from->second;
            auto to = consumer.find(feed.input);
            if (to == consumer.end() || to->second == from->second) {
                continue;  // a block feeding itself orders nothing
            }
            const std::size_t b = index.at(to->second);
            next[a].push_back(b);
            ++incoming[b];
        }
    }
    // Ready blocks by add order; when none is ready, a cycle is cut at its block added first.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (incoming[i] == 0) {
            ready.push(i);
        }
    }
    std::vector<bool> placed(live.size(), false);
    std::size_t cut = 0;
    std::uint32_t rank = 0;
    for (std::size_t count = 0; count < live.size(); ++count) {
        std::size_t i = 0;
        if (!ready.empty()) {
            i = ready.top();
            ready.pop();
        } else {
            while (placed[cut]) {
                ++cut;
            }
            i = cut;
        }
        placed[i] = true;
        live[i]->rank = rank++;
        for (std::size_t b : next[i]) {
            if (--incoming[b] == 0 && !placed[b]) {
                ready.push(b);
            }
        }
    }
    next_rank_ = rank;
    // Pending entries keep their pass, under their new rank.
    this_pass_.clear();
    next_pass_.clear();
    by_rank_.assign(live.size(), nullptr);
    for (Entry* e : live) {
        by_rank_[e->rank] = e;
        if (e->pending) {
            (e->next_pass ? next_pass_ : this_pass_).insert(e->rank);
        }
    }
}

void Dispatcher::collect_garbage() {
    if (busy()) {
        return;
    }
    dead_.clear();
    // Swept only after a removal: a round must not cost a walk over every block.
    if (holes_) {
        std::erase(entries_, nullptr);
        holes_ = false;
    }
}

std::uint64_t Dispatcher::runs(const Block& leaf) const {
    const Entry* e = find(leaf);
    return e != nullptr ? e->runs : 0;
}

std::uint64_t Dispatcher::errors(const Block& leaf) const {
    const Entry* e = find(leaf);
    return e != nullptr ? e->errors : 0;
}

const std::string& Dispatcher::path(const Block& leaf) const {
    const Entry* e = find(leaf);
    return e != nullptr ? e->path : leaf.get_name();
}

std::vector<Block*> Dispatcher::leaves() const {
    std::vector<Block*> out;
    for (const auto& e : entries_) {
        if (e && e->alive) {
            out.push_back(e->block);
        }
    }
    return out;
}

}  // namespace Vistrel::runtime
