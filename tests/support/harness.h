#pragma once

// Test host: loads a plug-in through its entry, builds blocks by type name, feeds their
// inputs, fires their ports, runs them and reads what they published, logged and reported
// as debug values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/block.h"
#include "vistrel/bus.h"
#include "vistrel/configuration.h"
#include "vistrel/debug.h"
#include "vistrel/port.h"

#ifndef VISTREL_TEST_PLUGIN
#error "VISTREL_TEST_PLUGIN names the plug-in under test"
#endif

namespace vistrel_test {

struct LogEntry {
    int level;
    std::string block;
    std::string text;
};

class TestBlock;

// Fires the block's event port of that name (a test failure when it has none).
void fire_event(Vistrel::Block& block, std::string_view port);

class Host {
  public:
    explicit Host(const std::string& plugin_path = VISTREL_TEST_PLUGIN);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A bus object on that bus, handed to constructors through the InitTools and
    // dispatched by run_until(). Call before make().
    void connect_bus(const std::string& address, std::uint64_t timeout_usec = 5'000'000);
    Vistrel::Bus* bus();

    // Registered type names, in registration order.
    std::vector<std::string> type_names() const;

    // Builds a block through the registered factory; throws what the constructor throws.
    std::unique_ptr<TestBlock> make(const std::string& type, const std::string& name,
                                    const Vistrel::BlockConfiguration& config = {});

    // Takes a block built by the test itself (a plug-in class used directly), as make()
    // takes one built by a factory.
    std::unique_ptr<TestBlock> adopt(Vistrel::UniqueDlPtr<Vistrel::Container> block);

    const std::vector<LogEntry>& logs() const;
    void clear_logs();
    // Number of entries of that level whose text equals `text`.
    std::size_t count_logs(int level, std::string_view text) const;
    // The texts of the entries of that level, in order.
    std::vector<std::string> log_texts(int level) const;

    std::optional<Vistrel::DebugValue> debug(std::string_view block, std::string_view key) const;
    // Debug values set so far by any block, repeats included.
    std::uint64_t debug_sets() const;

    // Runs the event loop (bus, fd ports and event ports of the live TestBlocks), running a
    // block's process() when one of its ports is ready, until `done` holds or the time is
    // up. Returns whether `done` held. Exceptions from process() propagate.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Runs the loop for about that long.
    void run_for(std::chrono::milliseconds duration);
    // Runs the loop until what is ready now has been dispatched and the blocks it fired
    // have run (see settle.h): what a check that nothing happens waits for.
    void settle();
    // A round trip from `client` to the host's connection through the running loop: once
    // it returns true, the host has dispatched every message `client` sent before it.
    bool round_trip(sd_bus* client);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class TestBlock {
  public:
    ~TestBlock();
    TestBlock(const TestBlock&) = delete;
    TestBlock& operator=(const TestBlock&) = delete;

    Vistrel::Block& block();

    Vistrel::BlockConfiguration setup(const Vistrel::BlockConfiguration& config = {});
    void start();
    void stop();

    // Publishes `value` on a source output connected to that input (made on first use,
    // with the input's datatype); the input is triggered in the next run.
    template <class T>
    void set_input(std::string_view port, const T& value) {
        source<T>(port).set(value);
    }
    // Marks the fd port ready for the next run, as if its descriptor had been readable.
    void fire_fd(std::string_view fdport);
    // Runs process() once with the triggers as they stand; clears them afterwards.
    // Exceptions from process() propagate.
    bool run();

    // The record an output holds (its initial value before the first set).
    template <class T>
    const T& output(std::string_view port) const {
        return *static_cast<const T*>(outport(port).data());
    }
    // Number of times the output was set.
    std::uint64_t publications(std::string_view port) const { return outport(port).generation(); }

    struct Impl;
    explicit TestBlock(std::unique_ptr<Impl> impl);

  private:
    template <class T>
    Vistrel::OutPort<T>& source(std::string_view port) {
        return static_cast<Vistrel::OutPort<T>&>(source_for(
            port,
            [](std::string name,
               Vistrel::Datatype type) -> std::unique_ptr<Vistrel::OutPortInternal> {
                return std::make_unique<Vistrel::OutPort<T>>(std::move(name), std::move(type));
            }));
    }
    using SourceMaker =
        std::function<std::unique_ptr<Vistrel::OutPortInternal>(std::string, Vistrel::Datatype)>;
    Vistrel::OutPortInternal& source_for(std::string_view port, const SourceMaker& make);
    const Vistrel::OutPortInternal& outport(std::string_view port) const;

    std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel_test
