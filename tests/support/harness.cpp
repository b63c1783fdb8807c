// The block harness on the host runtime. A Host and its TestBlocks share one core (the
// registry with the loaded plug-in, the bus, the loop and a dispatcher that lets
// exceptions through), so the blocks may be destroyed before or after the Host: the
// core, and with it the bus and the library, goes last.

#include "harness.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "bus_call.h"
#include "settle.h"
#include "vistrel/host.h"
#include "vistrel/runtime.h"

namespace vistrel_test {

namespace {

using Vistrel::runtime::Dispatcher;

// Keeps the latest value for each pair of block and key, while sets_ counts every call: setting
// one key twice leaves one entry and a count of two. The block half of the pair comes from
// current_block_name(), so a value is filed under the block whose context is in force when set()
// is called. The mutex guards both members.
class CapturingDebugSink final : public Vistrel::DebugSink {
  public:
    void set(std::string_view key, Vistrel::DebugValue value) override {
        std::lock_guard lock(mutex_);
        values_[{Vistrel::host::current_block_name(), std::string(key)}] = value;
        ++sets_;
    }
    std::uint64_t sets() const {
        std::lock_guard lock(mutex_);
        return sets_;
    }
    std::optional<Vistrel::DebugValue> get(std::string_view block, std::string_view key) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find({std::string(block), std::string(key)});
        if (it == values_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Vistrel::DebugValue> values_;
    std::uint64_t sets_ = 0;
};

// Members are destroyed in reverse order, so the dispatcher goes before the loop it refers to, and
// the loop before the bus attached to it. Keep that order when adding members.
struct Core {
    // Declared first, released last: factories and blocks come from the library.
    Vistrel::runtime::Registry registry;
    std::unique_ptr<Vistrel::Bus> bus;
    CapturingDebugSink debug;
    std::mutex logs_mutex;
    std::vector<LogEntry> logs;
    Vistrel::runtime::Loop loop;
    Dispatcher dispatcher{loop, Dispatcher::OnError::propagate};

    // The bus pointer is null until connect_bus() has run. Tools are a snapshot, so they have to
    // be built again after the bus changes.
    Vistrel::InitTools tools() { return Vistrel::InitTools{bus.get(), &debug}; }
};

// Tells whether a leaf has a reason to run now. An input counts only if it is one that triggers
// runs, so a new value on any other input is not enough; fd and event ports count whenever they
// are triggered.
bool triggered(Vistrel::Block& leaf) {
    for (const auto& p : leaf.own_inports()) {
        const Vistrel::InPortInternal& in = p->get_inport_internal();
        if (in.triggers_run() && in.is_triggered()) {
            return true;
        }
    }
    for (const auto& p : leaf.own_fdports()) {
        if (p->is_triggered()) {
            return true;
        }
    }
    for (const auto& p : leaf.own_eventports()) {
        if (p->is_triggered()) {
            return true;
        }
    }
    return false;
}

}  // namespace

struct Host::Impl {
    std::shared_ptr<Core> core;
    int previous_threshold = 2;
};

struct TestBlock::Impl {
    std::shared_ptr<Core> core;
    Vistrel::UniqueDlPtr<Vistrel::Container> block;
    // Held by pointer, so the references that source_for() hands out stay valid when the vector
    // grows.
    std::vector<std::pair<std::string, std::unique_ptr<Vistrel::OutPortInternal>>> sources;

    // The dispatcher lets go of the block and then of the test's sources while all of them still
    // exist. The block is destroyed next, under its own context, with the name copied first
    // because the original goes away with the block. The sources and this share of the core follow
    // as members, so an input never outlives the output connected to it, and the library outlives
    // the block's destructor.
    ~Impl() {
        if (!block) {
            return;
        }
        core->dispatcher.remove(*block);
        for (auto& [name, port] : sources) {
            core->dispatcher.forget_output(*port);
        }
        const std::string name = block->get_name();
        Vistrel::host::BlockContext context(name);
        block = Vistrel::UniqueDlPtr<Vistrel::Container>();
    }
};

Host::Host(const std::string& plugin_path) : impl_(std::make_unique<Impl>()) {
    impl_->core = std::make_shared<Core>();
    Core* core = impl_->core.get();
    impl_->previous_threshold = Vistrel::host::log_threshold();
    Vistrel::host::set_log_threshold(4);
    // The sink and the tools are in place before the plug-in is loaded, so what it logs while
    // loading is recorded too. The lambda holds a bare pointer to the core, which is why the sink
    // must be removed before the core can go.
    Vistrel::host::set_log_sink([core](int level, std::string_view block, std::string_view text) {
        std::lock_guard lock(core->logs_mutex);
        core->logs.push_back({level, std::string(block), std::string(text)});
    });
    Vistrel::host::set_tools(core->tools());
    try {
        core->registry.load_plugin(plugin_path);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the process-wide settings are put
        // back here.
        Vistrel::host::set_log_sink(nullptr);
        Vistrel::host::set_log_threshold(impl_->previous_threshold);
        Vistrel::host::set_tools({});
        throw;
    }
}

// Blocks may live on after this, but the process-wide sink and tools must not keep pointing into a
// core that the last block will release.
Host::~Host() {
    Vistrel::host::set_tools({});
    Vistrel::host::set_log_sink(nullptr);
    Vistrel::host::set_log_threshold(impl_->previous_threshold);
}

void Host::connect_bus(const std::string& address, std::uint64_t timeout_usec) {
    Core& core = *impl_->core;
    if (core.bus) {
        // Blocks made so far may hold slots of the first one.
        throw std::logic_error("the test host is connected to a bus already");
    }
    auto bus = Vistrel::host::connect_bus(address, timeout_usec);
    // The loop gets the sd_bus pointer, which stays the same when the owning object moves into the
    // core on the next line.
    core.loop.attach_bus(bus->get_bus());
    core.bus = std::move(bus);
    // Replaces the tools set by the constructor, which still carry a null bus.
    Vistrel::host::set_tools(core.tools());
}

Vistrel::Bus* Host::bus() {
    return impl_->core->bus.get();
}

std::vector<std::string> Host::type_names() const {
    return impl_->core->registry.type_names();
}

// The tools are built at each call, so a block gets the bus that is connected at that moment, or
// null without one. If the factory throws, nothing has been added to the dispatcher yet.
std::unique_ptr<TestBlock> Host::make(const std::string& type, const std::string& name,
                                      const Vistrel::BlockConfiguration& config) {
    Core& core = *impl_->core;
    return adopt(core.registry.create(type, name, config, core.tools()));
}

std::unique_ptr<TestBlock> Host::adopt(Vistrel::UniqueDlPtr<Vistrel::Container> block) {
    Core& core = *impl_->core;
    // Makes a superblock's internal connections and watches the ports.
    core.dispatcher.add(*block);
    auto impl = std::make_unique<TestBlock::Impl>();
    impl->core = impl_->core;
    impl->block = std::move(block);
    return std::make_unique<TestBlock>(std::move(impl));
}

const std::vector<LogEntry>& Host::logs() const {
    return impl_->core->logs;
}

void Host::clear_logs() {
    std::lock_guard lock(impl_->core->logs_mutex);
    impl_->core->logs.clear();
}

// The whole text has to match, not a part of it.
std::size_t Host::count_logs(int level, std::string_view text) const {
    std::lock_guard lock(impl_->core->logs_mutex);
    std::size_t n = 0;
    for (const auto& e : impl_->core->logs) {
        if (e.level == level && e.text == text) {
            ++n;
        }
    }
    return n;
}

std::vector<std::string> Host::log_texts(int level) const {
    std::lock_guard lock(impl_->core->logs_mutex);
    std::vector<std::string> texts;
    for (const auto& e : impl_->core->logs) {
        if (e.level == level) {
            texts.push_back(e.text);
        }
    }
    return texts;
}

std::optional<Vistrel::DebugValue> Host::debug(std::string_view block, std::string_view key) const {
    return impl_->core->debug.get(block, key);
}

std::uint64_t Host::debug_sets() const {
    return impl_->core->debug.sets();
}

bool Host::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return impl_->core->loop.run_until(done, timeout);
}

void Host::run_for(std::chrono::milliseconds duration) {
    impl_->core->loop.run_for(duration);
}

void Host::settle() {
    // Qualified because the member function of the same name hides the free one.
    vistrel_test::settle(impl_->core->loop);
}

// Works because D-Bus keeps the order of messages from one connection to another: the Ping is
// queued behind everything the client sent earlier, so its answer shows that those were
// dispatched. sd-bus answers Ping by itself, so no block has to offer an object for it.
bool Host::round_trip(sd_bus* client) {
    const char* host = nullptr;
    if (bus() == nullptr || sd_bus_get_unique_name(bus()->get_bus(), &host) < 0) {
        ADD_FAILURE() << "the host has no bus";
        return false;
    }
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(client, &raw, host, "/", "org.freedesktop.DBus.Peer",
                                       "Ping") < 0) {
        ADD_FAILURE() << "no Ping message";
        return false;
    }
    const Vistrel::MessagePtr ping(raw);
    BusReply reply;
    // The client's answer wakes the loop like any of its sources.
    const auto watch =
        impl_->core->loop.watch_fd(sd_bus_get_fd(client), EPOLLIN, [client](std::uint32_t) {
            while (sd_bus_process(client, nullptr) > 0) {
            }
        });
    call_async(client, ping.get(), reply, std::chrono::seconds(5));
    // The predicate drains the client as well, since sd-bus may already have read messages into
    // its own queue, and then the descriptor does not turn readable for them. If the time runs
    // out, leaving the function drops the reply's slot and cancels the call before its storage
    // goes.
    const bool answered = run_until([&] {
        while (sd_bus_process(client, nullptr) > 0) {
        }
        return reply.done;
    });
    EXPECT_EQ(reply.error_name, "");
    return answered && reply.error_name.empty();
}

TestBlock::TestBlock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestBlock::~TestBlock() = default;

Vistrel::Block& TestBlock::block() {
    return *impl_->block;
}

Vistrel::BlockConfiguration TestBlock::setup(const Vistrel::BlockConfiguration& config) {
    Vistrel::host::BlockContext context(impl_->block->get_name());
    return impl_->block->setup(config);
}

// The inner scope ends the block's context before the dispatcher refreshes, so only start() itself
// runs under the block's name.
void TestBlock::start() {
    {
        Vistrel::host::BlockContext context(impl_->block->get_name());
        impl_->block->start();
    }
    impl_->core->dispatcher.refresh();
}

void TestBlock::stop() {
    Vistrel::host::BlockContext context(impl_->block->get_name());
    impl_->block->stop();
}

// Looks through the leaves in order and takes the first port of that name, so in a superblock a
// name used by two children reaches the earlier one. Scheduling the leaf makes it pending for
// run() or for the loop.
void TestBlock::fire_fd(std::string_view fdport) {
    for (Vistrel::Block* leaf : impl_->block->get_blocks()) {
        for (const auto& p : leaf->own_fdports()) {
            if (p->get_name() == fdport) {
                p->set_ready(true);
                impl_->core->dispatcher.schedule(*leaf);
                return;
            }
        }
    }
    throw std::invalid_argument("block '" + impl_->block->get_name() + "' has no fd port '" +
                                std::string(fdport) + "'");
}

bool TestBlock::run() {
    Dispatcher& dispatcher = impl_->core->dispatcher;
    Vistrel::Block& top = *impl_->block;
    const std::vector<Vistrel::Block*> leaves = top.get_blocks();
    // Fired event ports count as they stand, even when no loop round has read them yet.
    for (Vistrel::Block* leaf : leaves) {
        for (const auto& p : leaf->own_eventports()) {
            p->drain();
        }
    }
    // A plain block is its own only leaf and is run without asking whether anything triggered it.
    if (leaves.size() == 1 && leaves.front() == &top) {
        return dispatcher.run(top);
    }
    // A superblock: one pass over the leaves that have something, in order, so that a
    // child fed by an earlier child in this pass runs too.
    bool result = true;
    for (Vistrel::Block* leaf : leaves) {
        if (dispatcher.is_pending(*leaf) || triggered(*leaf)) {
            // The run stands before the && so that an earlier false does not skip it. If the first
            // of two ready leaves returns false, the second still runs and the result is false.
            // With no leaf ready the result is true. A child feeding an earlier one leaves that
            // one for the next call.
            result = dispatcher.run(*leaf) && result;
        }
    }
    return result;
}

// Returns the test's output behind an input, making and connecting it on first use. The first call
// fixes the record type, and the caller casts the result to its own T, so later calls for the same
// port must use the same T.
Vistrel::OutPortInternal& TestBlock::source_for(std::string_view port, const SourceMaker& make) {
    for (auto& [name, source] : impl_->sources) {
        if (name == port) {
            return *source;
        }
    }
    Vistrel::Block& top = *impl_->block;
    Vistrel::InPortInternal* input = top.get_inport(port);
    if (input == nullptr) {
        throw std::invalid_argument("block '" + top.get_name() + "' has no input '" +
                                    std::string(port) + "'");
    }
    // Takes the input's own datatype, so the two ends of the connection agree. The output object
    // does not move when its pointer goes into the list below, so the connection made here stays
    // valid.
    auto source = make("test." + std::string(port), input->get_datatype());
    impl_->core->dispatcher.connect(*source, *input, "test." + std::string(port),
                                    top.get_name() + "." + std::string(port));
    impl_->sources.emplace_back(std::string(port), std::move(source));
    return *impl_->sources.back().second;
}

const Vistrel::OutPortInternal& TestBlock::outport(std::string_view port) const {
    Vistrel::OutPortInternal* out = impl_->block->get_outport(port);
    if (out == nullptr) {
        throw std::invalid_argument("block '" + impl_->block->get_name() + "' has no output '" +
                                    std::string(port) + "'");
    }
    return *out;
}

// Does not run the block: that is left to the loop or to TestBlock::run(), which drains the event
// ports before it looks for triggers.
void fire_event(Vistrel::Block& block, std::string_view port) {
    for (const auto& p : block.own_eventports()) {
        if (p->get_name() == port) {
            p->fire();
            return;
        }
    }
    ADD_FAILURE() << "no event port " << port;
}

}  // namespace vistrel_test
