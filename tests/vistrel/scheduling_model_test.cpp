// The dispatcher against a model: random pipelines (chains, fan-in and fan-out, cycles,
// blocks feeding themselves, fd and event triggers, runs and rounds asked for from inside
// a run, blocks added and connected between rounds and removed between and during them)
// are run round by round, and every run, its order, what the block saw triggered and what
// asked for the run (its trace causes) is compared with a reference scheduler written
// plainly from the scheduling rules:
// - ranks: a dependency order of the connections (a block's own output feeding it orders
//   nothing), ties to the block added first, a cycle cut at its unplaced block added first;
//   worked out again before a round after a change;
// - a round is passes; a pass runs pending blocks by rising rank, each once; one made
//   pending during the pass at or below the rank running waits for the next pass, one above
//   comes later in this one; at most (blocks + 1) passes, the rest waits in its pass;
// - a run ends its block's pending state, wherever it was started from; run_pending()
//   from a run does nothing; a post from a run comes in the next round;
// - an input is triggered while its source's generation differs from what its block's
//   last run consumed; a run consumes all but what was set while it was under way.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vistrel/runtime.h"
#include "vistrel/unique_fd.h"

namespace {

using Vistrel::Block;
using Vistrel::BlockConfiguration;
using Vistrel::Datatype;
using Vistrel::EventPort;
using Vistrel::FdPort;
using Vistrel::InPort;
using Vistrel::OutPort;
using Vistrel::UniqueFd;
using Vistrel::runtime::Dispatcher;
using Vistrel::runtime::Loop;

// A vector indexed by the int ids the model uses (-1: none).
template <class T>
class Table : public std::vector<T> {
  public:
    using std::vector<T>::vector;
    template <class I>
    typename std::vector<T>::reference operator[](I i) {
        return std::vector<T>::operator[](static_cast<std::size_t>(i));
    }
    template <class I>
    typename std::vector<T>::const_reference operator[](I i) const {
        return std::vector<T>::operator[](static_cast<std::size_t>(i));
    }
};

// What a block does in each run, decided when it is made; the same for both sides.
struct Script {
    Table<bool> triggers;  // per input: whether it asks for a run
    int publishes = 0;     // runs that set the output; -1: every run
    int posts = 0;         // runs that post the block's event port
    int nested = -1;       // a block this one runs from inside its run (top level only)
    int nested_runs = 0;
    int removes = -1;  // a block this one removes in its first run that can
    bool calls_run_pending = false;
    bool publish_first = false;
    bool has_fd = false;
};

// What a script has left to do; each side keeps its own.
struct Budget {
    int publishes = 0;
    int posts = 0;
    int nested_runs = 0;
    bool removal_left = false;
};

Budget budget_of(const Script& s) {
    return {s.publishes, s.posts, s.nested_runs, s.removes >= 0};
}

struct Seen {
    int block;
    unsigned inputs;  // bit k: input k was triggered
    bool event;
    bool fd;
    int depth;        // 0: run by the round; 1: run from inside another run
    unsigned causes;  // what asked for the run since the last one (Dispatcher::Cause bits)
    bool operator==(const Seen&) const = default;
};

std::string text(const std::vector<Seen>& runs, std::size_t from, std::size_t to) {
    std::ostringstream out;
    for (std::size_t i = from; i < to && i < runs.size(); ++i) {
        const Seen& r = runs[i];
        out << ' ' << r.block << ":" << r.inputs << (r.event ? "!" : "") << (r.fd ? "f" : "")
            << (r.depth != 0 ? "n" : "") << "c" << r.causes;
    }
    return out.str();
}

// ---- The reference scheduler -------------------------------------------------------------

class Reference {
  public:
    enum class Pass { none, this_pass, next_pass };
    struct Input {
        bool triggers = true;
        int source = -1;
        std::uint64_t seen = 0;
        bool noted = false;  // set while its block's run was under way
        int noted_source = -1;
        std::uint64_t noted_generation = 0;
    };
    struct Node {
        Script script;
        Budget budget;
        bool alive = true;
        Pass pass = Pass::none;
        std::uint64_t generation = 0;
        Table<Input> inputs;
        bool event = false;
        bool fd = false;
        unsigned causes = 0;
        int in_run = 0;
    };

    Table<Node> nodes;  // in add order
    std::vector<Seen> log;

    void add(const Script& script) {
        Node n;
        n.script = script;
        n.budget = budget_of(script);
        for (bool t : script.triggers) {
            Input in;
            in.triggers = t;
            n.inputs.push_back(in);
        }
        nodes.push_back(std::move(n));
    }

    void connect(int from, int to, int input) {
        Input& in = nodes[to].inputs[input];
        in.source = from;
        in.seen = 0;
        if (nodes[from].generation != 0 && in.triggers) {
            mark(to, Dispatcher::cause_input);
        }
    }

    void remove(int b) {
        Node& n = nodes[b];
        n.alive = false;
        n.pass = Pass::none;
        std::erase(posted_, b);
        for (Input& in : n.inputs) {
            in.source = -1;
            in.seen = 0;
        }
        for (Node& other : nodes) {
            for (Input& in : other.inputs) {
                if (in.source == b) {
                    in.source = -1;
                    in.seen = 0;
                }
            }
        }
    }

    void schedule(int b) { mark(b, Dispatcher::cause_request); }
    void post_outside(int b) {
        if (nodes[b].alive) {
            nodes[b].event = true;
            mark(b, Dispatcher::cause_event_port);
        }
    }
    void fire(int b) { post_outside(b); }
    void fd_ready(int b) {
        if (nodes[b].alive) {
            nodes[b].fd = true;
            mark(b, Dispatcher::cause_fd_port);
        }
    }

    bool pending(int b) const { return nodes[b].pass != Pass::none; }
    bool has_pending() const {
        return !posted_.empty() || std::any_of(nodes.begin(), nodes.end(),
                                               [](const Node& n) { return n.pass != Pass::none; });
    }

    void round() {
        in_round_ = true;
        rank_ = ranks();
        for (int b : posted_) {
            nodes[b].event = true;
            mark(b, Dispatcher::cause_event_port);
        }
        posted_.clear();
        const int bound = static_cast<int>(std::count_if(nodes.begin(), nodes.end(),
                                                         [](const Node& n) { return n.alive; })) +
                          1;
        int passes = 0;
        int from = 0;
        bool started = false;
        while (has_pending_block()) {
            int b = lowest(Pass::this_pass, from);
            if (!started || b < 0) {
                if (passes == bound) {
                    break;
                }
                if (b < 0) {
                    for (Node& n : nodes) {
                        if (n.pass == Pass::next_pass) {
                            n.pass = Pass::this_pass;
                        }
                    }
                    b = lowest(Pass::this_pass, 0);
                    if (b < 0) {
                        break;
                    }
                }
                ++passes;
                started = true;
            }
            nodes[b].pass = Pass::none;
            in_pass_ = true;
            current_ = rank_[b];
            from = current_ + 1;
            run(b, 0);
        }
        in_round_ = false;
        in_pass_ = false;
    }

  private:
    // Ranks by add order: the first block whose feeding blocks are all placed, else (a
    // cycle) the first block not placed.
    Table<int> ranks() const {
        Table<int> rank(nodes.size(), -1);
        int next = 0;
        for (;;) {
            int chosen = -1;
            int first_unplaced = -1;
            for (std::size_t b = 0; b < nodes.size() && chosen < 0; ++b) {
                if (!nodes[b].alive || rank[b] >= 0) {
                    continue;
                }
                if (first_unplaced < 0) {
                    first_unplaced = static_cast<int>(b);
                }
                bool ready = true;
                for (const Input& in : nodes[b].inputs) {
                    if (in.source >= 0 && in.source != static_cast<int>(b) && rank[in.source] < 0) {
                        ready = false;
                    }
                }
                if (ready) {
                    chosen = static_cast<int>(b);
                }
            }
            if (chosen < 0) {
                chosen = first_unplaced;
            }
            if (chosen < 0) {
                return rank;
            }
            rank[chosen] = next++;
        }
    }

    int lowest(Pass pass, int from) const {
        int best = -1;
        for (std::size_t b = 0; b < nodes.size(); ++b) {
            if (nodes[b].pass == pass && rank_[b] >= from && (best < 0 || rank_[b] < rank_[best])) {
                best = static_cast<int>(b);
            }
        }
        return best;
    }

    bool has_pending_block() const {
        return std::any_of(nodes.begin(), nodes.end(),
                           [](const Node& n) { return n.pass != Pass::none; });
    }

    // What asks for a run is kept for it even when it was asked for already.
    void mark(int b, unsigned cause) {
        Node& n = nodes[b];
        if (!n.alive) {
            return;
        }
        n.causes |= cause;
        if (n.pass != Pass::none) {
            return;
        }
        n.pass = in_pass_ && rank_[b] <= current_ ? Pass::next_pass : Pass::this_pass;
    }

    void publish(int b) {
        ++nodes[b].generation;
        for (std::size_t c = 0; c < nodes.size(); ++c) {
            Node& n = nodes[c];
            if (!n.alive) {
                continue;
            }
            for (Input& in : n.inputs) {
                if (in.source != b) {
                    continue;
                }
                if (n.in_run != 0 && !in.noted) {
                    in.noted = true;
                    in.noted_source = b;
                    in.noted_generation = nodes[b].generation - 1;
                }
                if (in.triggers) {
                    mark(static_cast<int>(c), Dispatcher::cause_input);
                }
            }
        }
    }

    void act(int b, int depth);

    void run(int b, int depth) {
        Node& n = nodes[b];
        n.pass = Pass::none;
        unsigned triggered = 0;
        for (std::size_t k = 0; k < n.inputs.size(); ++k) {
            const Input& in = n.inputs[k];
            if (in.source >= 0 && nodes[in.source].generation != in.seen) {
                triggered |= 1u << k;
            }
        }
        log.push_back({b, triggered, n.event, n.fd, depth, n.causes});
        n.causes = 0;
        ++n.in_run;
        act(b, depth);
        Node& after = nodes[b];
        --after.in_run;
        for (Input& in : after.inputs) {
            in.seen = in.source >= 0 ? nodes[in.source].generation : 0;
            if (in.noted && in.source == in.noted_source) {
                in.seen = in.noted_generation;
            }
            in.noted = false;
        }
        after.event = false;
        after.fd = false;
    }

    Table<int> rank_;
    std::vector<int> posted_;
    bool in_round_ = false;
    bool in_pass_ = false;
    int current_ = 0;
};

void Reference::act(int b, int depth) {
    Budget& left = nodes[b].budget;
    const Script& s = nodes[b].script;
    auto publish_once = [&] {
        if (left.publishes != 0) {
            if (left.publishes > 0) {
                --left.publishes;
            }
            publish(b);
        }
    };
    if (s.publish_first) {
        publish_once();
    }
    // run_pending() from here: nothing.
    if (depth == 0 && left.nested_runs > 0 && s.nested != b &&
        s.nested < static_cast<int>(nodes.size()) && nodes[s.nested].alive &&
        nodes[s.nested].in_run == 0) {
        --left.nested_runs;
        run(s.nested, 1);
    }
    if (left.removal_left && nodes[s.removes].alive && nodes[s.removes].in_run == 0) {
        left.removal_left = false;
        remove(s.removes);
    }
    if (left.posts > 0) {
        --left.posts;
        if (in_round_) {
            if (std::find(posted_.begin(), posted_.end(), b) == posted_.end()) {
                posted_.push_back(b);
            }
        } else {
            post_outside(b);
        }
    }
    if (!s.publish_first) {
        publish_once();
    }
}

// ---- The real thing ----------------------------------------------------------------------

struct World;

class ModelNode : public Block {
  public:
    ModelNode(World& world, int id, const Script& script);
    bool process() override;

    Table<InPort<int>*> in;
    OutPort<int>* out = nullptr;
    EventPort* poke = nullptr;
    FdPort* fd = nullptr;
    UniqueFd read_end;
    UniqueFd write_end;

  private:
    World& world_;
    int id_;
};

// Fills in each run's causes, which the dispatcher tells its loop's tracer when the run
// ends (a run from inside another ends first).
class CauseTracer final : public Vistrel::runtime::Tracer {
  public:
    CauseTracer(std::vector<Seen>& log, Table<std::size_t>& open) : log_(log), open_(open) {}
    void block_run(std::uint32_t, const std::string& path, unsigned causes, std::uint64_t,
                   std::uint64_t, bool) override {
        log_[open_[std::stoi(path.substr(1))]].causes = causes;
    }
    void bus_dispatch(std::uint64_t, std::uint64_t, unsigned) override {}
    void timer(std::uint64_t, std::uint64_t) override {}

  private:
    std::vector<Seen>& log_;
    Table<std::size_t>& open_;
};

struct World {
    std::vector<Seen> log;
    Table<std::size_t> open;  // by block: its run under way, as an index in `log`
    CauseTracer tracer{log, open};
    Loop loop;
    Table<std::unique_ptr<ModelNode>> nodes;  // outlive the dispatcher's use of them
    Dispatcher dispatcher{loop, Dispatcher::OnError::propagate};
    Table<Script> scripts;
    Table<Budget> budgets;
    Table<bool> alive;
    Table<int> in_run;
    int depth = 0;

    World() { loop.set_tracer(&tracer); }
    ~World() {
        for (std::size_t b = 0; b < nodes.size(); ++b) {
            if (alive[b]) {
                dispatcher.remove(*nodes[b]);
            }
        }
    }

    void add(const Script& script) {
        const int id = static_cast<int>(nodes.size());
        scripts.push_back(script);
        budgets.push_back(budget_of(script));
        alive.push_back(true);
        in_run.push_back(0);
        open.push_back(0);
        nodes.push_back(std::make_unique<ModelNode>(*this, id, script));
        dispatcher.add(*nodes.back());
    }
    void connect(int from, int to, int input) {
        dispatcher.connect(*nodes[from]->out, *nodes[to]->in[input], "out", "in");
    }
    void remove(int b) {
        alive[b] = false;
        dispatcher.remove(*nodes[b]);
    }

    void act(int b) {
        Budget& left = budgets[b];
        const Script& s = scripts[b];
        ModelNode& n = *nodes[b];
        auto publish_once = [&] {
            if (left.publishes != 0) {
                if (left.publishes > 0) {
                    --left.publishes;
                }
                n.out->set(b);
            }
        };
        if (s.publish_first) {
            publish_once();
        }
        if (s.calls_run_pending) {
            dispatcher.run_pending();
        }
        if (depth == 0 && left.nested_runs > 0 && s.nested != b &&
            s.nested < static_cast<int>(nodes.size()) && alive[s.nested] && in_run[s.nested] == 0) {
            --left.nested_runs;
            ++depth;
            dispatcher.run(*nodes[s.nested]);
            --depth;
        }
        if (left.removal_left && alive[s.removes] && in_run[s.removes] == 0) {
            left.removal_left = false;
            remove(s.removes);
        }
        if (left.posts > 0) {
            --left.posts;
            n.poke->post();
        }
        if (!s.publish_first) {
            publish_once();
        }
    }
};

ModelNode::ModelNode(World& world, int id, const Script& script)
    : Block("n" + std::to_string(id), BlockConfiguration{}), world_(world), id_(id) {
    for (std::size_t k = 0; k < script.triggers.size(); ++k) {
        in.push_back(add_inport(std::make_unique<InPort<int>>("in" + std::to_string(k),
                                                              Datatype("i"), script.triggers[k])));
    }
    out = add_outport(std::make_unique<OutPort<int>>("out", Datatype("i")));
    poke = make_eventport("poke");
    if (script.has_fd) {
        int ends[2];
        if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        read_end.reset(ends[0]);
        write_end.reset(ends[1]);
        fd = make_fdport("fd", read_end.get(), Vistrel::EVENT_READABLE);
    }
}

bool ModelNode::process() {
    unsigned triggered = 0;
    for (std::size_t k = 0; k < in.size(); ++k) {
        triggered |= in[k]->is_triggered() ? 1u << k : 0u;
    }
    world_.open[id_] = world_.log.size();
    // The causes come from the tracer; none there shows as this.
    world_.log.push_back({id_, triggered, poke->is_triggered(), fd != nullptr && fd->is_triggered(),
                          world_.depth, ~0u});
    if (fd != nullptr) {
        char buffer[64];
        while (::read(read_end.get(), buffer, sizeof buffer) > 0) {
        }
    }
    ++world_.in_run[id_];
    world_.act(id_);
    --world_.in_run[id_];
    return true;
}

// ---- The random pipelines ----------------------------------------------------------------

class Random {
  public:
    explicit Random(std::uint32_t seed) : engine_(seed) {}
    int below(int n) { return n <= 1 ? 0 : static_cast<int>(engine_() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return below(100) < percent; }

  private:
    std::mt19937 engine_;
};

Script random_script(Random& r, int blocks_so_far, int size_hint) {
    Script s;
    const int inputs = r.below(4);
    for (int k = 0; k < inputs; ++k) {
        s.triggers.push_back(!r.chance(20));
    }
    // Few blocks publish for ever, so rounds end but the pass bound is met too.
    s.publishes = r.chance(size_hint > 64 ? 1 : 4) ? -1 : r.below(4);
    s.posts = r.chance(15) ? 1 + r.below(2) : 0;
    if (std::max(blocks_so_far, size_hint) > 1 && r.chance(12)) {
        // Any block, one added later too (when it exists by then).
        s.nested = r.below(std::max(blocks_so_far, size_hint));
        s.nested_runs = 1 + r.below(3);
    }
    if (blocks_so_far > 0 && r.chance(3)) {
        s.removes = r.below(blocks_so_far);
    }
    s.calls_run_pending = r.chance(15);
    s.publish_first = r.chance(50);
    s.has_fd = r.chance(10);
    return s;
}

struct Pipeline {
    World real;
    Reference model;

    void add(const Script& s) {
        real.add(s);
        model.add(s);
    }
    void connect(int from, int to, int input) {
        real.connect(from, to, input);
        model.connect(from, to, input);
    }
    bool free_input(int b, int k) const { return model.nodes[b].inputs[k].source < 0; }
    Table<int> live() const {
        Table<int> out;
        for (std::size_t b = 0; b < model.nodes.size(); ++b) {
            if (model.nodes[b].alive) {
                out.push_back(static_cast<int>(b));
            }
        }
        return out;
    }
};

// Blocks in a hidden dependency order, added in another one; most inputs come from earlier
// in that order (chains, fan-in, fan-out), some from later (cycles) or from the block itself.
void build(Pipeline& p, Random& r, int n) {
    Table<int> add_order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        add_order[i] = i;
    }
    switch (r.below(3)) {
        case 0:
            break;
        case 1:
            std::reverse(add_order.begin(), add_order.end());
            break;
        default:
            for (int i = n - 1; i > 0; --i) {
                std::swap(add_order[i], add_order[r.below(i + 1)]);
            }
    }
    // add_order[i]: the place in the dependency order of the block added i-th.
    Table<int> block_at(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        block_at[static_cast<std::size_t>(add_order[i])] = i;
        p.add(random_script(r, i, n));
    }
    for (int b = 0; b < n; ++b) {
        const int place = add_order[b];
        for (std::size_t k = 0; k < p.model.nodes[b].inputs.size(); ++k) {
            const int roll = r.below(100);
            int source = -1;
            if (roll < 8) {
                source = b;  // feeds itself
            } else if (roll < 18) {
                if (place + 1 < n) {  // from later: a cycle
                    source = block_at[place + 1 + r.below(n - place - 1)];
                }
            } else if (roll < 90) {
                if (place > 0) {
                    // Mostly the block just before (chains), else any before (fan-in, fan-out).
                    const int from = r.chance(50) ? place - 1 : r.below(place);
                    source = block_at[from];
                }
            }  // else left free, for later
            if (source >= 0) {
                p.connect(source, b, static_cast<int>(k));
            }
        }
    }
}

// Between rounds: blocks removed and added, free inputs connected, runs asked for.
bool step(Pipeline& p, Random& r) {
    Table<int> live = p.live();
    if (live.size() > 2 && r.chance(15)) {
        const int b = live[r.below(static_cast<int>(live.size()))];
        p.real.remove(b);
        p.model.remove(b);
        live = p.live();
    }
    if (r.chance(15)) {
        const int b = static_cast<int>(p.model.nodes.size());
        p.add(random_script(r, b, b));
        live.push_back(b);
    }
    if (!live.empty() && r.chance(30)) {
        const int b = live[r.below(static_cast<int>(live.size()))];
        for (std::size_t k = 0; k < p.model.nodes[b].inputs.size(); ++k) {
            if (p.free_input(b, static_cast<int>(k))) {
                const int from = live[r.below(static_cast<int>(live.size()))];
                p.connect(from, b, static_cast<int>(k));
                break;
            }
        }
    }
    bool woken = false;
    // Now and then many at once, so that pending blocks share rank words.
    const int asks = live.empty()   ? 0
                     : r.chance(30) ? 1 + static_cast<int>(live.size()) / 6
                                    : 1 + r.below(4);
    int descriptors = 0;  // a few, well within one wait's events
    for (int a = 0; a < asks; ++a) {
        const int b = live[r.below(static_cast<int>(live.size()))];
        ModelNode& node = *p.real.nodes[b];
        switch (r.below(4)) {
            case 0:
                p.real.dispatcher.schedule(node);
                p.model.schedule(b);
                break;
            case 1:
                node.poke->post();
                p.model.post_outside(b);
                break;
            case 2:
                if (descriptors < 8) {
                    ++descriptors;
                    node.poke->fire();
                    p.model.fire(b);
                    woken = true;
                }
                break;
            default:
                if (node.fd != nullptr && descriptors < 8) {
                    ++descriptors;
                    const char byte = 'x';
                    EXPECT_EQ(::write(node.write_end.get(), &byte, 1), 1);
                    p.model.fd_ready(b);
                    woken = true;
                }
        }
    }
    return woken;
}

// Seeds chosen to give both small pipelines and ones of several rank words.
const std::uint32_t seeds[] = {
    1,    2,     3,     5,     7,     11,    13,  17,   19,    23,    29,     31,     37,  41,
    43,   47,    53,    59,    61,    67,    71,  73,   79,    83,    89,     97,     101, 2027,
    4242, 65537, 90001, 12345, 54321, 31337, 777, 8080, 99991, 16384, 424242, 1000003};

TEST(SchedulingModelTest, EveryRoundRunsWhatTheReferenceRunsInItsOrder) {
    int large = 0;
    for (const std::uint32_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r(seed);
        const int n = seed % 3 == 0 ? 65 + r.below(236) : 1 + r.below(80);
        large += n > 64 ? 1 : 0;
        Pipeline p;
        build(p, r, n);
        bool failed = false;
        for (int round = 0; round < 30 && !failed; ++round) {
            const bool woken = step(p, r);
            const std::size_t real_before = p.real.log.size();
            const std::size_t model_before = p.model.log.size();
            p.real.loop.iterate(woken ? std::chrono::milliseconds(10000)
                                      : std::chrono::milliseconds(0));
            p.model.round();
            const std::vector<Seen> got(
                p.real.log.begin() + static_cast<std::ptrdiff_t>(real_before), p.real.log.end());
            const std::vector<Seen> want(
                p.model.log.begin() + static_cast<std::ptrdiff_t>(model_before), p.model.log.end());
            if (got != want) {
                std::size_t first = 0;
                while (first < got.size() && first < want.size() && got[first] == want[first]) {
                    ++first;
                }
                const std::size_t from = first > 8 ? first - 8 : 0;
                ADD_FAILURE() << "seed " << seed << ", " << n << " blocks, round " << round
                              << ": runs differ at " << first << " (block:inputs, !event, f fd, "
                              << "n nested, c causes)\n  got: ..." << text(got, from, first + 8)
                              << "\n want: ..." << text(want, from, first + 8);
                failed = true;
            }
            for (std::size_t b = 0; b < p.model.nodes.size() && !failed; ++b) {
                if (p.model.nodes[b].alive && p.real.dispatcher.is_pending(*p.real.nodes[b]) !=
                                                  p.model.pending(static_cast<int>(b))) {
                    ADD_FAILURE() << "seed " << seed << ", round " << round << ": block " << b
                                  << (p.model.pending(static_cast<int>(b)) ? " should"
                                                                           : " should not")
                                  << " be pending";
                    failed = true;
                }
            }
            if (!failed && p.real.dispatcher.has_pending() != p.model.has_pending()) {
                ADD_FAILURE() << "seed " << seed << ", round " << round << ": has_pending "
                              << p.real.dispatcher.has_pending();
                failed = true;
            }
        }
    }
    EXPECT_GE(large, 5);  // the list keeps pipelines of more than one rank word
}

}  // namespace
