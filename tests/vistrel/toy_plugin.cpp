// Toy blocks for the runtime tests, registered through their own lib_register_cpp.
//
// Every toy logs its lifecycle at level 3 as "<phase> <name>" (construct, setup, start,
// stop, destroy), so tests can see the order, and throws std::runtime_error
// "toy <phase> failure" in the phase its "throw_in" configuration names.
//
//   "Counter"        event port "tick_trigger"; each run publishes the run count on
//                    "count_out" (int).
//   "PassThrough"    "value_in" (int) -> "value_out"; "side_in" (int) does not ask for runs;
//                    each run publishes whether they were triggered on "triggered_out" and
//                    "side_out" (bool); a run by event port "poke_trigger" alone publishes
//                    the current value (0 before any). With "throw_in" =
//                    "process" it throws "toy failure <value>" instead.
//   "FloatSink"      "value_in" (float).
//   "PipeReader"     fd port "pipe_fdport" on the descriptor "fd" (not owned); each run
//                    reads what is there and publishes the byte total on "bytes_out" (int);
//                    with "chunk" > 0 a run makes one read of at most that many bytes,
//                    with "chunk" < 0 it reads nothing.
//   "Eventer"        event port "event_trigger" (made in start() when "late" is true);
//                    publishes its run count on "runs_out" (int) and as debug value "runs";
//                    with "process_fd", its first run makes fd port "late_fdport" on it.
//   "SignalWatcher"  in start(), matches signal org.example.Toy.Ping on /toy; the handler
//                    notes the thread and fires "signal_trigger"; the run publishes the
//                    count on "pings_out" and the handler's thread id on "thread_out".
//   "Pair"           superblock of two PassThrough children "<name>.a" -> "<name>.b"
//                    ("child_prefix" replaces "<name>."); exports "value_in" (a),
//                    "value_out" and "triggered_out" (b); child b gets "b_throw_in" as
//                    its "throw_in". "miswire" makes one wiring
//                    fault: "output", "input" (a missing port), "datatype", "twice" (the
//                    same input connected twice), "export" (an outer name used twice).
//   "Wrapper"        superblock of one PassThrough "<name>.inner" built from a copy of the
//                    wrapper's own configuration, which the wrapper does not read itself;
//                    exports "value_in" and "value_out".

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "vistrel/vistrel.h"

namespace {

using namespace Vistrel;

const char* const kInt = "/prefix/well-known.i/int";
const char* const kFloat = "/prefix/well-known.f/float";
const char* const kBool = "/prefix/well-known.b/bool";

// Logs the lifecycle and throws where the configuration asks.
class Toy {
  public:
    Toy(Block& self, const BlockConfiguration& config)
        : self_(self), throw_in_(config.getString("throw_in", "")) {
        phase("construct");
    }
    ~Toy() { ilog(3) << "destroy " << self_.get_name(); }
    Toy(const Toy&) = delete;
    Toy& operator=(const Toy&) = delete;

    void phase(const char* name) {
        ilog(3) << name << " " << self_.get_name();
        if (throw_in_ == name) {
            throw std::runtime_error(std::string("toy ") + name + " failure");
        }
    }
    bool throws_in(const char* name) const { return throw_in_ == name; }

  private:
    Block& self_;
    std::string throw_in_;
};

template <class Base = Block>
class ToyBlock : public Base {
  public:
    ToyBlock(std::string name, const BlockConfiguration& config)
        : Base(std::move(name), config), toy_(*this, config) {}

    BlockConfiguration setup(const BlockConfiguration& config) override {
        toy_.phase("setup");
        BlockConfiguration facts = Base::setup(config);
        facts.set("Name", this->get_name());
        return facts;
    }
    void start() override {
        Base::start();
        toy_.phase("start");
    }
    void stop() override {
        toy_.phase("stop");
        Base::stop();
    }

  protected:
    Toy toy_;
};

class Counter : public ToyBlock<> {
  public:
    Counter(std::string name, const BlockConfiguration& config)
        : ToyBlock(std::move(name), config),
          tick_(make_eventport("tick_trigger")),
          out_(add_outport(std::make_unique<OutPort<int>>("count_out", Datatype(kInt)))) {}

    bool process() override {
        toy_.phase("process");
        if (tick_->is_triggered()) {
            out_->set(++count_);
        }
        return true;
    }

  private:
    EventPort* tick_;
    OutPort<int>* out_;
    int count_ = 0;
};

class PassThrough : public ToyBlock<> {
  public:
    PassThrough(std::string name, const BlockConfiguration& config)
        : ToyBlock(std::move(name), config),
          in_(add_inport(std::make_unique<InPort<int>>("value_in", Datatype(kInt)))),
          side_(add_inport(std::make_unique<InPort<int>>("side_in", Datatype(kInt), false))),
          out_(add_outport(std::make_unique<OutPort<int>>("value_out", Datatype(kInt)))),
          triggered_(
              add_outport(std::make_unique<OutPort<bool>>("triggered_out", Datatype(kBool)))),
          side_triggered_(
              add_outport(std::make_unique<OutPort<bool>>("side_out", Datatype(kBool)))),
          poke_(make_eventport("poke_trigger")) {}

    bool process() override {
        const int* value = in_->get();
        if (toy_.throws_in("process")) {
            throw std::runtime_error("toy failure " + std::to_string(value ? *value : 0));
        }
        triggered_->set(in_->is_triggered());
        side_triggered_->set(side_->is_triggered());
        if (in_->is_triggered() && value != nullptr) {
            out_->set(*value);
        } else if (poke_->is_triggered()) {
            out_->set(value != nullptr ? *value : 0);
        }
        return true;
    }

  private:
    InPort<int>* in_;
    InPort<int>* side_;
    OutPort<int>* out_;
    OutPort<bool>* triggered_;
    OutPort<bool>* side_triggered_;
    EventPort* poke_;
};

class FloatSink : public ToyBlock<> {
  public:
    FloatSink(std::string name, const BlockConfiguration& config)
        : ToyBlock(std::move(name), config),
          in_(add_inport(std::make_unique<InPort<float>>("value_in", Datatype(kFloat)))) {}

    bool process() override { return in_ != nullptr; }

  private:
    InPort<float>* in_;
};

class PipeReader : public ToyBlock<> {
  public:
    PipeReader(std::string name, const BlockConfiguration& config)
        : ToyBlock(std::move(name), config),
          fd_(config.getInt("fd", -1)),
          chunk_(config.getInt("chunk", 0)),
          out_(add_outport(std::make_unique<OutPort<int>>("bytes_out", Datatype(kInt)))) {
        if (fd_ >= 0) {
            make_fdport("pipe_fdport", fd_, EVENT_READABLE);
        }
    }

    bool process() override {
        char buffer[256];
        if (chunk_ != 0) {
            const ssize_t n =
                chunk_ > 0
                    ? ::read(fd_, buffer, std::min(sizeof buffer, static_cast<std::size_t>(chunk_)))
                    : 0;
            total_ += n > 0 ? static_cast<int>(n) : 0;
            out_->set(total_);
            return true;
        }
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                total_ += static_cast<int>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        out_->set(total_);
        return true;
    }

  private:
    int fd_;
    int chunk_;
    OutPort<int>* out_;
    int total_ = 0;
};

class Eventer : public ToyBlock<> {
  public:
    Eventer(std::string name, const BlockConfiguration& config)
        : ToyBlock(std::move(name), config),
          late_(config.getBool("late", false)),
          process_fd_(config.getInt("process_fd", -2)),
          out_(add_outport(std::make_unique<OutPort<int>>("runs_out", Datatype(kInt)))) {
        if (!late_) {
            make_eventport("event_trigger");
        }
    }

    void start() override {
        ToyBlock::start();
        if (late_ && own_eventports().empty()) {
            make_eventport("event_trigger");
        }
    }

    bool process() override {
        out_->set(++runs_);
        debug_data().set("runs", runs_);
        if (process_fd_ != -2 && runs_ == 1) {
            make_fdport("late_fdport", process_fd_, EVENT_READABLE);
        }
        return true;
    }

  private:
    bool late_;
    int process_fd_;
    OutPort<int>* out_;
    int runs_ = 0;
};

class SignalWatcher : public ToyBlock<> {
  public:
    SignalWatcher(std::string name, const BlockConfiguration& config, const InitTools& tools)
        : ToyBlock(std::move(name), config),
          bus_(tools.bus),
          trigger_(make_eventport("signal_trigger")),
          pings_(add_outport(std::make_unique<OutPort<int>>("pings_out", Datatype(kInt)))),
          thread_(add_outport(std::make_unique<OutPort<int>>("thread_out", Datatype(kInt)))) {}

    void start() override {
        ToyBlock::start();
        if (bus_ == nullptr || slot_) {
            return;
        }
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_match_signal(bus_->get_bus(), &slot, nullptr, "/toy",
                                          "org.example.Toy", "Ping", &SignalWatcher::on_ping, this);
        if (r < 0) {
            throw std::runtime_error("cannot match the Ping signal");
        }
        slot_.reset(slot);
    }
    void stop() override {
        slot_.reset();
        ToyBlock::stop();
    }

    bool process() override {
        pings_->set(pings_->get() + 1);
        thread_->set(handler_thread_);
        return true;
    }

  private:
    static int on_ping(sd_bus_message*, void* self, sd_bus_error*) {
        auto* watcher = static_cast<SignalWatcher*>(self);
        watcher->handler_thread_ = static_cast<int>(::syscall(SYS_gettid));
        watcher->trigger_->fire();
        return 0;
    }

    Bus* bus_;
    EventPort* trigger_;
    OutPort<int>* pings_;
    OutPort<int>* thread_;
    SlotPtr slot_;
    int handler_thread_ = 0;
};

class Pair : public ToyBlock<Superblock> {
  public:
    Pair(std::string name, const BlockConfiguration& config) : ToyBlock(std::move(name), config) {
        const std::string prefix = config.getString("child_prefix", get_name() + ".");
        Block* a = nullptr;
        {
            ChildScope scope(prefix + "a");
            a = add_block(make_unique_dl<PassThrough>(prefix + "a", BlockConfiguration{}));
        }
        BlockConfiguration b_config;
        if (config.has("b_throw_in")) {
            b_config.set("throw_in", config.getString("b_throw_in"));
        }
        Block* b = add_block(make_unique_dl<PassThrough>(prefix + "b", b_config));
        const std::string miswire = config.getString("miswire", "");
        add_connection(a, miswire == "output" ? "nope_out" : "value_out", b,
                       miswire == "input" ? "nope_in" : "value_in");
        if (miswire == "datatype") {
            add_connection(a, "triggered_out", b, "side_in");
        }
        if (miswire == "twice") {
            add_connection(a, "value_out", b, "value_in");
        }
        add_inport("value_in", a, "value_in");
        add_outport("value_out", b, "value_out");
        add_outport(miswire == "export" ? "value_out" : "triggered_out", b, "triggered_out");
    }
};

class Wrapper : public Superblock {
  public:
    Wrapper(std::string name, const BlockConfiguration& config)
        : Superblock(std::move(name), config) {
        Block* inner = add_block(make_unique_dl<PassThrough>(get_name() + ".inner", config));
        add_inport("value_in", inner, "value_in");
        add_outport("value_out", inner, "value_out");
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int lib_register_cpp(
    Vistrel::IRegistry* registry) {
    registry->register_block<Counter>("Counter");
    registry->register_block<PassThrough>("PassThrough");
    registry->register_block<FloatSink>("FloatSink");
    registry->register_block<PipeReader>("PipeReader");
    registry->register_block<Eventer>("Eventer");
    registry->register_block<SignalWatcher>("SignalWatcher");
    registry->register_block<Pair>("Pair");
    registry->register_block<Wrapper>("Wrapper");
    return 0;
}
