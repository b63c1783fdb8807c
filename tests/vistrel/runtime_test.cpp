// The runtime with the toy plug-in: registry, connections, scheduling, errors, lifecycle
// and the bus.

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bus_connection.h"
#include "descriptors.h"
#include "harness.h"
#include "private_bus.h"
#include "settle.h"
#include "vistrel/host.h"
#include "vistrel/runtime.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Vistrel::BlockConfiguration;
using Vistrel::runtime::Error;
using Vistrel::runtime::Pipeline;
using Vistrel::runtime::Registry;

// Drives a Registry and Pipeline with blocks from the toy plug-in and judges them by port values,
// run and error counts, and captured log entries. A typical test adds blocks, connects them by
// "block.port" names, starts the pipeline, fires an event port, then turns the loop until a count
// or value is reached. The loop runs on the test's own thread, inside calls such as run_until(),
// so firing a port and reading the result straight away would show the old state. An Entry owns
// copies of a log call's block and text, so it stays valid after the call.
struct Entry {
    int level;
    std::string block;
    std::string text;
};

// Captures every log entry for the test's life.
class LogCapture {
  public:
    // The old threshold is read before the body raises it to 4, which lets through the levels 1 to
    // 3 that the tests look for. The sink keeps `this`, so the object must stay in place while the
    // sink is set.
    LogCapture() : threshold_(Vistrel::host::log_threshold()) {
        Vistrel::host::set_log_threshold(4);
        Vistrel::host::set_log_sink(
            [this](int level, std::string_view block, std::string_view text) {
                std::lock_guard lock(mutex_);
                // The sink gets string views, so block and text are copied before the caller's
                // buffers can go away.
                entries_.push_back({level, std::string(block), std::string(text)});
            });
    }
    // The sink goes first: it holds `this` and must not be called once the members are being
    // destroyed. The threshold is process-wide and is put back for the next test.
    ~LogCapture() {
        Vistrel::host::set_log_sink(nullptr);
        Vistrel::host::set_log_threshold(threshold_);
    }
    // Returns a copy made under the lock, so a caller can loop over it while new entries are still
    // being added.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Takes no lock itself because entries() does, and std::mutex cannot be locked twice by one
    // thread. The order of logging is kept, which the lifecycle test relies on.
    std::vector<std::string> texts(int level) const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            if (e.level == level) {
                out.push_back(e.text);
            }
        }
        return out;
    }

  private:
    int threshold_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The cast is unchecked: the port must exist and carry an int. It reads the value the port holds
// now and does not wait for a new one.
int int_output(Vistrel::Block& block, const char* port) {
    return *static_cast<const int*>(block.get_outport(port)->data());
}

// As int_output(), for a port that must carry a bool.
bool bool_output(Vistrel::Block& block, const char* port) {
    return *static_cast<const bool*>(block.get_outport(port)->data());
}

// Only asks for a run; the block runs when the loop is next turned.
void fire(Vistrel::Block& block, const char* port) {
    vistrel_test::fire_event(block, port);
}

// googletest builds a new fixture for each test, so block names can be reused and run counts start
// at zero.
class RuntimeTest : public ::testing::Test {
  protected:
    RuntimeTest() { registry_.load_plugin(TOY_PLUGIN); }

    // A total since the block was added, not since the last look, so tests wait for 1, then 2,
    // then 3.
    std::uint64_t runs(const char* block) const { return pipeline_.stats(block).runs; }
    // Gives false if n runs are not reached within 5 s. The test is >= because a block may run
    // more than once between two checks; where an exact count matters, the test checks it
    // separately.
    bool run_until_runs(const char* block, std::uint64_t n) {
        return pipeline_.run_until([&] { return runs(block) >= n; }, 5s);
    }

    // Member order matters: logs_ is built first and destroyed last, so it sees blocks being
    // constructed and destroyed, and pipeline_ goes before the registry it was built from.
    LogCapture logs_;
    Registry registry_;
    Pipeline pipeline_{registry_, Vistrel::InitTools{}};
};

TEST_F(RuntimeTest, RegistryKeepsOrderAndTakesHostFactories) {
    const std::vector<std::string> toys = {"Counter", "PassThrough",   "FloatSink", "PipeReader",
                                           "Eventer", "SignalWatcher", "Pair",      "Wrapper"};
    EXPECT_EQ(registry_.type_names(), toys);
    // Registering does not call the factory, so one that returns nullptr is accepted here and is
    // refused only by create() below.
    registry_.register_factory("HostBlock", [](std::string, const BlockConfiguration&,
                                               const Vistrel::InitTools&) { return nullptr; });
    EXPECT_EQ(registry_.type_names().back(), "HostBlock");
    EXPECT_THROW(
        registry_.register_factory("Counter", [](std::string, const BlockConfiguration&,
                                                 const Vistrel::InitTools&) { return nullptr; }),
        Error);
    // 8 toys plus HostBlock make 9: the refused second "Counter" added nothing.
    EXPECT_EQ(registry_.type_names().size(), toys.size() + 1);
    // A factory that builds nothing is an error, not a null block.
    EXPECT_THROW(registry_.create("HostBlock", "h", {}), Error);
    try {
        registry_.create("Nope", "n", {});
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("unknown block type 'Nope'"));
    }
}

TEST_F(RuntimeTest, LoadErrorsSayWhatIsWrong) {
    // The two cases fail at different steps: the first file cannot be opened at all, the second is
    // a real library that opens but lacks the entry function.
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/nonexistent/libnothing.so",
         "cannot load plug-in \"/nonexistent/libnothing.so\": cannot open shared object file"},
        {SHARED_LIBRARY, "has no entry lib_register_cpp"},
    };
    for (const auto& c : cases) {
        // A new registry for each case, since the fixture's already holds the toy types and could
        // not show that a failed load registers nothing.
        Registry registry;
        try {
            registry.load_plugin(c.path);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run.
            ADD_FAILURE() << c.path << " loaded";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.path;
        }
        EXPECT_TRUE(registry.type_names().empty());
    }
}

bool toy_library_loaded() {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
    // load it.
    void* handle = dlopen(TOY_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the probe
    // itself would keep the library loaded and the last check of the lifetime test would fail.
    dlclose(handle);
    return true;
}

// Uses TEST and not the fixture, whose registry would keep the library loaded throughout.
TEST(LibraryLifetimeTest, LibraryStaysLoadedWhileItsBlocksLive) {
    // The later checks mean something only if nothing else in the process holds the library at the
    // start.
    ASSERT_FALSE(toy_library_loaded());
    Vistrel::UniqueDlPtr<Vistrel::Container> block;
    {
        Registry registry;
        registry.load_plugin(TOY_PLUGIN);
        // The block is declared outside the scope and outlives the registry, so from the closing
        // brace on it alone keeps the library loaded.
        block = registry.create("Eventer", "e", {}, Vistrel::InitTools{});
    }
    EXPECT_TRUE(toy_library_loaded());
    // Runs code that lives in the library, which would crash had it been unmapped with the
    // registry.
    EXPECT_TRUE(block->process());
    EXPECT_EQ(int_output(*block, "runs_out"), 1);
    // Destroys the block and then lets go of the library. The order matters because the block's
    // destructor is itself library code.
    block = Vistrel::UniqueDlPtr<Vistrel::Container>();
    EXPECT_FALSE(toy_library_loaded());
}

// Two counters feed one block: value_in asks for a run when it is set, side_in does not. Each
// numbered run of "p" is then checked for which inputs it saw as new.
TEST_F(RuntimeTest, InputIsTriggeredInTheRunAfterTheSetOnly) {
    pipeline_.add("Counter", "c");
    pipeline_.add("Counter", "side");
    Vistrel::Block& p = pipeline_.add("PassThrough", "p");
    pipeline_.connect("c.count_out", "p.value_in");
    pipeline_.connect("side.count_out", "p.side_in");
    pipeline_.start();

    fire(*pipeline_.find("c"), "tick_trigger");
    ASSERT_TRUE(run_until_runs("p", 1));
    EXPECT_TRUE(bool_output(p, "triggered_out"));
    EXPECT_EQ(int_output(p, "value_out"), 1);

    // A run for another reason does not see the old value as new.
    fire(p, "poke_trigger");
    ASSERT_TRUE(run_until_runs("p", 2));
    EXPECT_FALSE(bool_output(p, "triggered_out"));

    // An input that does not trigger runs is seen as new in the next run.
    fire(*pipeline_.find("side"), "tick_trigger");
    ASSERT_TRUE(run_until_runs("side", 1));
    // Gives the loop a chance to run "p" wrongly; without it the count of 2 below would prove
    // nothing.
    vistrel_test::settle(pipeline_.loop());
    EXPECT_EQ(runs("p"), 2u);
    fire(p, "poke_trigger");
    ASSERT_TRUE(run_until_runs("p", 3));
    // Run 3 sees the side value set since run 2, while value_in, consumed in run 1, stays
    // untriggered.
    EXPECT_TRUE(bool_output(p, "side_out"));
    EXPECT_FALSE(bool_output(p, "triggered_out"));
    fire(p, "poke_trigger");
    ASSERT_TRUE(run_until_runs("p", 4));
    // Run 3 consumed the side value, so run 4 no longer finds it new.
    EXPECT_FALSE(bool_output(p, "side_out"));
}

TEST_F(RuntimeTest, RefusedConnectionsNameTheProblem) {
    pipeline_.add("Counter", "c");
    pipeline_.add("Counter", "d");
    pipeline_.add("PassThrough", "p");
    pipeline_.add("FloatSink", "f");
    // Occupies p.value_in for the "connected already" case, where "d" is the second source.
    pipeline_.connect("c.count_out", "p.value_in");
    const struct {
        const char* from;
        const char* to;
        // Each part must occur in the one message, so a refusal names both ends or lists what
        // could have been meant.
        std::vector<const char*> message;
    } cases[] = {
        {"c.count_out",
         "f.value_in",
         {"'c.count_out'", "'f.value_in'", "\"/prefix/well-known.i/int\"",
          "\"/prefix/well-known.f/float\""}},
        {"x.count_out", "p.side_in", {"no block named 'x'"}},
        {"c.count_out", "y.side_in", {"no block named 'y'"}},
        {"c.nothing_out", "p.side_in", {"block 'c' has no output 'nothing_out'", "count_out"}},
        {"c.count_out", "p.nothing_in", {"block 'p' has no input 'nothing_in'"}},
        {"d.count_out", "p.value_in", {"input 'p.value_in' is connected already", "c.count_out"}},
        {"p.value_in", "p.side_in", {"block 'p' has no output 'value_in'"}},
        {"c", "p.side_in", {"'c' is not of the form block.port"}},
    };
    // The cases share one pipeline and many aim at p.side_in, so a connection wrongly accepted
    // would also change the outcome of later cases.
    for (const auto& c : cases) {
        try {
            pipeline_.connect(c.from, c.to);
            ADD_FAILURE() << c.from << " -> " << c.to << " accepted";
        } catch (const Error& e) {
            for (const char* part : c.message) {
                EXPECT_THAT(e.what(), HasSubstr(part)) << c.from << " -> " << c.to;
            }
        }
    }
}

TEST_F(RuntimeTest, ExceptionInProcessIsLoggedCountedAndThePipelineGoesOn) {
    Vistrel::Block& c = pipeline_.add("Counter", "c");
    BlockConfiguration throwing;
    throwing.set("throw_in", "process");
    // Added before "p", and both are fed by "c", so in a pass the thrower runs first. Waiting for
    // "p" therefore also waits for the failure.
    pipeline_.add("PassThrough", "thrower", throwing);
    Vistrel::Block& p = pipeline_.add("PassThrough", "p");
    pipeline_.connect("c.count_out", "thrower.value_in");
    pipeline_.connect("c.count_out", "p.value_in");
    pipeline_.start();

    for (int tick = 1; tick <= 2; ++tick) {
        fire(c, "tick_trigger");
        ASSERT_TRUE(run_until_runs("p", static_cast<std::uint64_t>(tick)));
    }
    // A run that throws counts both as a run and as an error: two ticks give 2 and 2.
    EXPECT_EQ(pipeline_.stats("thrower").runs, 2u);
    EXPECT_EQ(pipeline_.stats("thrower").errors, 2u);
    EXPECT_EQ(pipeline_.stats("p").errors, 0u);
    EXPECT_EQ(int_output(p, "value_out"), 2);
    std::vector<std::string> failures;
    for (const auto& e : logs_.entries()) {
        // Level 1 is where errors are logged. Checking the block of each such entry also shows
        // that no other block failed.
        if (e.level == 1) {
            EXPECT_EQ(e.block, "thrower");
            failures.push_back(e.text);
        }
    }
    EXPECT_EQ(failures, (std::vector<std::string>{"toy failure 1", "toy failure 2"}));
}

TEST_F(RuntimeTest, FdPortOnAPipeRunsOncePerWrite) {
    int ends[2];
    // O_NONBLOCK lets a block read until the pipe is empty without blocking the loop on the last
    // read.
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    // The descriptors get owners at once, so an ASSERT that returns early still closes them. The
    // block is only lent the number through its configuration.
    Vistrel::UniqueFd read_end(ends[0]);
    Vistrel::UniqueFd write_end(ends[1]);
    BlockConfiguration config;
    config.set("fd", read_end.get());
    Vistrel::Block& reader = pipeline_.add("PipeReader", "reader", config);
    pipeline_.start();

    vistrel_test::settle(pipeline_.loop());
    // An empty pipe with an open writer is not readable, so merely watching it causes no run.
    EXPECT_EQ(runs("reader"), 0u);
    ASSERT_EQ(write(write_end.get(), "abc", 3), 3);
    ASSERT_TRUE(run_until_runs("reader", 1));
    vistrel_test::settle(pipeline_.loop());
    // Once the block has drained the pipe, the port does not ask for another run until the next
    // write.
    EXPECT_EQ(runs("reader"), 1u);
    EXPECT_EQ(int_output(reader, "bytes_out"), 3);
    ASSERT_EQ(write(write_end.get(), "de", 2), 2);
    ASSERT_TRUE(run_until_runs("reader", 2));
    // bytes_out is a running total: 3 from "abc" and 2 from "de".
    EXPECT_EQ(int_output(reader, "bytes_out"), 5);
}

TEST_F(RuntimeTest, FdPortWhosePeerHungUpIsDroppedOnceDrained) {
    const std::string hung_up = "fd port 'pipe_fdport' hung up; it is no longer watched";
    const struct {
        bool socket;
        int chunk;  // 0 reads all, < 0 nothing, else one read of that many bytes per run
        // For 100 bytes in reads of 16, six runs take 96 and a seventh takes the last 4. With a
        // negative chunk nothing is read, yet the port is dropped after a single run instead of
        // asking for ever.
        std::uint64_t runs;
        int bytes;
    } cases[] = {
        {false, 0, 1, 100}, {false, -1, 1, 0}, {false, 16, 7, 100},
        {true, 0, 1, 100},  {true, -1, 1, 0},  {true, 16, 7, 100},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "socket " << c.socket << " chunk " << c.chunk);
        int ends[2];
        // Pipes and sockets report a closed peer differently to poll-like calls, so each chunk
        // size is tried on both.
        ASSERT_EQ(c.socket
                      ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends)
                      : pipe2(ends, O_NONBLOCK | O_CLOEXEC),
                  0);
        Vistrel::UniqueFd read_end(ends[0]);
        Vistrel::UniqueFd write_end(ends[1]);
        // The log capture spans all six cases, so each needs its own name, r0 to r5, for its
        // entries to be counted apart.
        const std::string name = "r" + std::to_string(k++);
        // Declared after the descriptors, so it is destroyed before the one it watches is closed.
        Pipeline pipeline(registry_, Vistrel::InitTools{});
        BlockConfiguration config;
        config.set("fd", read_end.get());
        config.set("chunk", c.chunk);
        Vistrel::Block& reader = pipeline.add("PipeReader", name, config);
        pipeline.start();
        const std::string data(100, 'x');
        ASSERT_EQ(write(write_end.get(), data.data(), data.size()), 100);
        // Closes the writing end while all 100 bytes are unread, so data and hang-up are both
        // waiting when the loop next turns.
        write_end.reset();

        // Counts exact matches for this case's block, to tell one entry from two.
        auto logged = [&] {
            std::size_t n = 0;
            for (const auto& e : logs_.entries()) {
                if (e.level == 2 && e.block == name && e.text == hung_up) {
                    ++n;
                }
            }
            return n;
        };
        // Waits for the log entry, not for a run count, because the port is dropped only after the
        // last run.
        ASSERT_TRUE(pipeline.run_until([&] { return logged() > 0; }, 5s));
        // No busy loop afterwards, and no second entry.
        vistrel_test::settle(pipeline.loop());
        EXPECT_EQ(pipeline.stats(name).runs, c.runs);
        EXPECT_EQ(logged(), 1u);
        EXPECT_EQ(int_output(reader, "bytes_out"), c.bytes);
    }
}

TEST_F(RuntimeTest, SuperblockWiringFaultLeavesItsConstructorWithTheLocation) {
    const struct {
        const char* miswire;
        const char* what;
    } cases[] = {
        {"output", "no output 'pair.a.nope_out'"},
        {"input", "no input 'pair.b.nope_in'"},
        {"datatype",
         "output carries \"/prefix/well-known.b/bool\" but input takes "
         "\"/prefix/well-known.i/int\""},
        {"twice", "input is connected already (from 'pair.a.value_out')"},
        {"export", "exports two outputs named 'value_out'"},
    };
    for (const auto& c : cases) {
        BlockConfiguration config;
        config.set("miswire", c.miswire);
        try {
            pipeline_.add("Pair", "pair", config);
            ADD_FAILURE() << c.miswire << ": built";
        } catch (const std::runtime_error& e) {
            // The location names the plug-in's source, where the faulty wiring is written, and not
            // the runtime that found it.
            EXPECT_THAT(e.what(), HasSubstr("toy_plugin.cpp:")) << c.miswire;
            EXPECT_THAT(e.what(), HasSubstr("superblock 'pair'")) << c.miswire;
            EXPECT_THAT(e.what(), HasSubstr(c.what)) << c.miswire;
        }
        // The failed block leaves nothing behind, which is also what lets the next case use the
        // name "pair" again.
        EXPECT_EQ(pipeline_.find("pair"), nullptr);
    }
}

TEST_F(RuntimeTest, SuperblockChildrenLogUnderTheirPath) {
    BlockConfiguration config;
    // Makes the child pair.b throw and leaves pair.a alone; the failure is found under
    // "pair/pair.b" below.
    config.set("b_throw_in", "process");
    Vistrel::Block& pair = pipeline_.add("Pair", "pair", config);
    Vistrel::Block& c = pipeline_.add("Counter", "c");
    pipeline_.connect("c.count_out", "pair.value_in");
    pipeline_.start();
    fire(c, "tick_trigger");
    // Errors of the children are counted in the superblock's statistics.
    ASSERT_TRUE(pipeline_.run_until([&] { return pipeline_.stats("pair").errors >= 1; }, 5s));
    // Stopped here, and not left to the destructor, so that the stop entries exist before the log
    // is read.
    pipeline_.stop();

    const std::vector<Vistrel::Block*> children = pair.children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[1]->get_name(), "pair.b");
    EXPECT_EQ(pipeline_.dispatcher().path(*children[1]), "pair/pair.b");
    EXPECT_EQ(pipeline_.dispatcher().path(c), "c");
    std::map<std::string, std::string> block_of;
    for (const auto& e : logs_.entries()) {
        // Later entries with the same text overwrite earlier ones. A text that was not logged
        // reads back as an empty block name and fails its comparison.
        block_of[e.text] = e.block;
    }
    EXPECT_EQ(block_of["start pair.a"], "pair/pair.a");
    EXPECT_EQ(block_of["construct pair.a"], "pair/pair.a");  // built under a ChildScope
    EXPECT_EQ(block_of["construct pair.b"], "pair");         // built without one
    EXPECT_EQ(block_of["stop pair.b"], "pair/pair.b");
    EXPECT_EQ(block_of["start pair"], "pair");
    EXPECT_EQ(block_of["toy failure 1"], "pair/pair.b");
}

TEST_F(RuntimeTest, EventPortFiredSeveralTimesRunsOnce) {
    // With late set, the port does not exist until start(), and must be watched just like one made
    // in the constructor.
    for (const bool late : {false, true}) {
        Pipeline pipeline(registry_, Vistrel::InitTools{});
        BlockConfiguration config;
        config.set("late", late);
        Vistrel::Block& e = pipeline.add("Eventer", "e", config);
        pipeline.start();  // a late port is made here
        // The loop does not turn between the three calls, so they merge into one request for a
        // run.
        for (int i = 0; i < 3; ++i) {
            fire(e, "event_trigger");
        }
        ASSERT_TRUE(pipeline.run_until([&] { return pipeline.stats("e").runs >= 1; }, 5s))
            << "late " << late;
        // A leftover wake-up would show as a second run here.
        vistrel_test::settle(pipeline.loop());
        EXPECT_EQ(pipeline.stats("e").runs, 1u) << "late " << late;
    }
}

TEST_F(RuntimeTest, SuperblockPortsByOuterNamesAndItsInternalConnection) {
    pipeline_.add("Counter", "c");
    Vistrel::Block& pair = pipeline_.add("Pair", "pair");
    Vistrel::Block& p = pipeline_.add("PassThrough", "p");
    pipeline_.connect("c.count_out", "pair.value_in");
    pipeline_.connect("pair.value_out", "p.value_in");
    pipeline_.start();

    const std::vector<Vistrel::Block*> children = pair.children();
    ASSERT_EQ(children.size(), 2u);
    // Compares pointers: the outer name leads to the child's own port, not to a copy that would
    // need forwarding.
    EXPECT_EQ(pair.get_inport("value_in"), children[0]->get_inport("value_in"));
    EXPECT_EQ(pair.get_outport("value_out"), children[1]->get_outport("value_out"));

    fire(*pipeline_.find("c"), "tick_trigger");
    ASSERT_TRUE(run_until_runs("p", 1));
    EXPECT_EQ(int_output(p, "value_out"), 1);
    EXPECT_TRUE(bool_output(pair, "triggered_out"));
    // One run of pair.a and one of pair.b add up to 2 for the superblock.
    EXPECT_EQ(pipeline_.stats("pair").runs, 2u);

    std::vector<std::string> leaves;
    for (const auto& s : pipeline_.leaf_stats()) {
        leaves.push_back(s.name);
    }
    // A superblock is listed as its children, in its own place in the add order.
    EXPECT_EQ(leaves, (std::vector<std::string>{"c", "pair.a", "pair.b", "p"}));
}

TEST_F(RuntimeTest, LifecycleOrder) {
    {
        // A pipeline in its own scope, so its blocks are destroyed and logged before the
        // comparison.
        Pipeline pipeline(registry_, Vistrel::InitTools{});
        pipeline.add("Counter", "first");
        pipeline.add("Pair", "pair");
        pipeline.add("Eventer", "last");
        // Setup is called before start(), and each setup text is expected once, so start() must
        // not repeat it.
        pipeline.setup();
        EXPECT_EQ(pipeline.facts("pair").getString("Name"), "pair");
        pipeline.start();
        pipeline.stop();
    }
    // Children start before their superblock, and stopping is the exact reverse of starting. On
    // destruction the superblock logs first, then its children in reverse order of construction.
    const std::vector<std::string> expected = {
        "construct first", "construct pair", "construct pair.a", "construct pair.b",
        "construct last",  "setup first",    "setup pair",       "setup last",
        "start first",     "start pair.a",   "start pair.b",     "start pair",
        "start last",      "stop last",      "stop pair",        "stop pair.b",
        "stop pair.a",     "stop first",     "destroy last",     "destroy pair",
        "destroy pair.b",  "destroy pair.a", "destroy first",
    };
    // Compares the whole list, so one extra level 3 entry also fails the test.
    EXPECT_EQ(logs_.texts(3), expected);
    // Each top-level block's own phases are logged under its name.
    for (const auto& e : logs_.entries()) {
        // rfind with position 0 matches only at the start of the text, so it serves as a prefix
        // test.
        if (e.level == 3 && e.text.rfind("setup ", 0) == 0) {
            EXPECT_EQ("setup " + e.block, e.text);
        }
    }
}

TEST_F(RuntimeTest, FailuresOfConstructionAndStartLeaveTheCaller) {
    BlockConfiguration construct;
    construct.set("throw_in", "construct");
    EXPECT_THROW(pipeline_.add("PassThrough", "broken", construct), std::runtime_error);
    EXPECT_EQ(pipeline_.find("broken"), nullptr);

    BlockConfiguration start;
    start.set("throw_in", "start");
    // Three blocks cover the three outcomes: "first" starts, "second" throws while starting,
    // "third" is not reached.
    pipeline_.add("Counter", "first");
    pipeline_.add("Eventer", "second", start);
    pipeline_.add("Eventer", "third");
    try {
        pipeline_.start();
        FAIL() << "start went through";
    } catch (const std::runtime_error& e) {
        // The block's own exception arrives with its text unchanged.
        EXPECT_STREQ(e.what(), "toy start failure");
    }
    EXPECT_FALSE(pipeline_.started());
    // What was started is stopped again; what was not, is not.
    const auto texts = logs_.texts(3);
    EXPECT_THAT(texts, testing::Contains("stop first"));
    EXPECT_THAT(texts, testing::Not(testing::Contains("stop second")));
    EXPECT_THAT(texts, testing::Not(testing::Contains("start third")));
    // After the failed start the pipeline counts as not started, and running it is refused.
    EXPECT_THROW(pipeline_.run_for(1ms), Error);
}

TEST_F(RuntimeTest, ConnectionCycleDoesNotStallTheLoop) {
    Vistrel::Block& a = pipeline_.add("PassThrough", "a");
    pipeline_.add("PassThrough", "b");
    pipeline_.connect("a.value_out", "b.value_in");
    // Closes the ring a to b to a. Each run publishes and so asks for the other block, and the
    // pipeline does not become idle by itself.
    pipeline_.connect("b.value_out", "a.value_in");
    pipeline_.start();
    fire(a, "poke_trigger");
    ASSERT_TRUE(run_until_runs("a", 1000));
    // Still bounded while the cycle goes on, and a stop request still gets through.
    EXPECT_FALSE(pipeline_.run_until([] { return false; }, 20ms));
    // The request is made before run() and must be remembered; with the ring still going, run()
    // would otherwise not return.
    pipeline_.request_stop();
    pipeline_.run();
    // When "a" reaches its 1000th run, "b" may have only 999; the further 20 ms carry it past.
    EXPECT_GE(runs("b"), 1000u);
}

TEST_F(RuntimeTest, BlockFeedingItselfSeesItsOwnValueInTheNextRun) {
    Vistrel::Block& a = pipeline_.add("PassThrough", "a");
    pipeline_.connect("a.value_out", "a.value_in");
    pipeline_.start();
    // Only the first run needs a push from outside.
    fire(a, "poke_trigger");
    // Each run publishes, so the next one finds the input triggered and publishes again.
    ASSERT_TRUE(run_until_runs("a", 10));
    EXPECT_TRUE(bool_output(a, "triggered_out"));
    pipeline_.request_stop();
    pipeline_.run();
}

TEST_F(RuntimeTest, PortThatCannotBeWatchedMadeInProcessIsTheBlocksFailure) {
    BlockConfiguration config;
    // -1 is not a valid descriptor, so the port the block makes from it during its run cannot be
    // watched.
    config.set("process_fd", -1);
    Vistrel::Block& e = pipeline_.add("Eventer", "e", config);
    Vistrel::Block& c = pipeline_.add("Counter", "c");
    pipeline_.start();
    fire(e, "event_trigger");
    fire(c, "tick_trigger");
    // Both blocks were asked for, so "c" must still run although "e" fails.
    EXPECT_TRUE(pipeline_.run_until([&] { return runs("e") >= 1 && runs("c") >= 1; }, 5s));
    EXPECT_EQ(pipeline_.stats("e").errors, 1u);
    bool logged = false;
    for (const auto& entry : logs_.entries()) {
        logged = logged || (entry.level == 1 && entry.block == "e" &&
                            entry.text.find("'late_fdport'") != std::string::npos);
    }
    EXPECT_TRUE(logged);
    // The pipeline goes on.
    fire(e, "event_trigger");
    EXPECT_TRUE(run_until_runs("e", 2));
    // Still 1 after a second run: the failure is charged to the run that made the port and does
    // not come back.
    EXPECT_EQ(pipeline_.stats("e").errors, 1u);
}

TEST_F(RuntimeTest, SuperblockChildFailingToStartLeavesNoSiblingStarted) {
    BlockConfiguration config;
    // pair.a starts before pair.b, so it is already running when its sibling throws and has to be
    // stopped again.
    config.set("b_throw_in", "start");
    pipeline_.add("Pair", "pair", config);
    EXPECT_THROW(pipeline_.start(), std::runtime_error);
    EXPECT_THAT(logs_.texts(3), testing::Contains("stop pair.a"));
    EXPECT_THAT(logs_.texts(3), testing::Not(testing::Contains("stop pair.b")));
}

TEST_F(RuntimeTest, SuperblockChildFailingToStopLeavesTheOthersStopped) {
    BlockConfiguration config;
    // Stopping goes in reverse, so pair.b throws before pair.a has had its turn.
    config.set("b_throw_in", "stop");
    pipeline_.add("Pair", "pair", config);
    pipeline_.start();
    // The exception does not reach the caller; it becomes a level 1 log entry.
    pipeline_.stop();
    EXPECT_THAT(logs_.texts(3), testing::Contains("stop pair.a"));
    EXPECT_THAT(logs_.texts(1), testing::Contains("toy stop failure"));
}

TEST_F(RuntimeTest, BusSignalIsDispatchedOnTheLoopThread) {
    // Declared first so that it outlives the connection made to it.
    sim::PrivateBus bus;
    std::unique_ptr<Vistrel::Bus> connection = Vistrel::host::connect_bus(bus.address());
    {
        // The inner scope destroys the pipeline while the connection it uses still exists.
        Pipeline pipeline(registry_, Vistrel::InitTools{connection.get(), nullptr});
        pipeline.attach_bus(*connection);
        Vistrel::Block& watcher = pipeline.add("SignalWatcher", "watcher");
        pipeline.start();  // the match is in place when start() returns

        // A second connection, so the signal travels through the bus and is not delivered locally.
        Vistrel::BusPtr emitter = sim::connect_bus(bus.address());
        for (int i = 1; i <= 2; ++i) {
            ASSERT_GE(sd_bus_emit_signal(emitter.get(), "/toy", "org.example.Toy", "Ping", ""), 0);
            // Nothing turns a loop for the emitter, so a queued message is pushed out by hand.
            ASSERT_GE(sd_bus_flush(emitter.get()), 0);
            // Waits for each ping before sending the next, so the count must pass through 1 and
            // then 2.
            ASSERT_TRUE(
                pipeline.run_until([&] { return int_output(watcher, "pings_out") == i; }, 5s));
        }
        // Compares kernel thread ids: run_until() turned the loop on this thread, so the handler
        // must have run here too.
        EXPECT_EQ(int_output(watcher, "thread_out"), static_cast<int>(syscall(SYS_gettid)));
    }
}

TEST_F(RuntimeTest, ALostBusIsLoggedAndNoLongerDispatched) {
    // Held by pointer so that the bus can be shut down in the middle of the test.
    auto bus = std::make_unique<sim::PrivateBus>();
    std::unique_ptr<Vistrel::Bus> connection = Vistrel::host::connect_bus(bus->address());
    pipeline_.attach_bus(*connection);
    pipeline_.add("Eventer", "e");
    pipeline_.start();
    bus.reset();
    const auto failed = [&] {
        for (const auto& e : logs_.entries()) {
            if (e.level == 1 && e.text.find("bus connection failed") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(pipeline_.run_until(failed, 5s));
    // The loop has let go of the connection; a dead one left in place would stay readable and keep
    // waking the loop.
    EXPECT_EQ(pipeline_.loop().bus(), nullptr);
    // The blocks go on.
    fire(*pipeline_.find("e"), "event_trigger");
    EXPECT_TRUE(run_until_runs("e", 1));
}

using vistrel_test::open_descriptors;

TEST_F(RuntimeTest, EveryTypeCyclesWithoutLeakingDescriptors) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    Vistrel::UniqueFd read_end(ends[0]);
    Vistrel::UniqueFd write_end(ends[1]);
    std::map<std::string, BlockConfiguration> configs;
    configs["PipeReader"].set("fd", read_end.get());
    for (const std::string& type : registry_.type_names()) {
        // Counted afresh for each type, after the test's own pipe is open, so that a difference
        // belongs to the type being cycled.
        const std::size_t before = open_descriptors();
        {
            // The scope ends before the second count, so the pipeline's own descriptors are closed
            // by then.
            Pipeline pipeline(registry_, Vistrel::InitTools{});
            // Types without an entry in the map get an empty configuration from operator[]; only
            // PipeReader is given a descriptor.
            pipeline.add(type, "cycled", configs[type]);
            pipeline.start();
            vistrel_test::settle(pipeline.loop());
            pipeline.stop();
        }
        EXPECT_EQ(open_descriptors(), before) << type;
    }
}

}  // namespace
