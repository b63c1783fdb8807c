#pragma once

// What the host side (runtime, runner, tests) uses to set up the shared pieces. Plug-ins
// do not include this.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/bus.h"
#include "vistrel/debug.h"
#include "vistrel/init_tools.h"

namespace Vistrel {
class InPortInternal;
}

namespace Vistrel::host {

// Log entries go to the sink (standard error by default) when level <= threshold.
using LogSink = std::function<void(int level, std::string_view block, std::string_view text)>;
void set_log_sink(LogSink sink);  // null restores standard error
void set_log_threshold(int level);
// Names the entries made outside any block (default "-"): the program's own.
void set_log_name(std::string name);
int log_threshold();

// Names the block on whose behalf the current thread runs, for log entries and debug
// values; restores the previous one when destroyed.
namespace detail {
// Set around every block run: initial-exec and constant-initialised, so that setting it
// is one store, with no call into the library that owns it.
extern thread_local constinit const std::string* current_block
    __attribute__((tls_model("initial-exec")));
// Set around a run by a runner that lists what was set for it (the dispatcher).
extern thread_local constinit const std::vector<InPortInternal*>* inputs_set
    __attribute__((tls_model("initial-exec")));
}  // namespace detail

// The inputs of the block being run whose source was set since its last run, each once and
// in no order; null where whoever runs it does not list them (then look at every input).
// Good during process() until the block sets an output, connects or runs a block.
inline const std::vector<InPortInternal*>* inputs_set_this_run() {
    return detail::inputs_set;
}

class BlockContext {
  public:
    explicit BlockContext(const std::string& block_name) noexcept
        : previous_(detail::current_block) {
        detail::current_block = &block_name;
    }
    ~BlockContext() { detail::current_block = previous_; }
    BlockContext(const BlockContext&) = delete;
    BlockContext& operator=(const BlockContext&) = delete;

  private:
    const std::string* previous_;
};
const std::string& current_block_name();  // "" outside any block

// Fd and event ports made so far by any block, so the runtime looks for new ones to watch
// only when this moved.
std::uint64_t watched_ports_made();

// The tools handed to block constructors and returned by get_tools().
void set_tools(const InitTools& tools);

// Where pstore() lives. Defaults to $VISTREL_PSTORE_DIR, else vistrel/pstore in
// $XDG_STATE_HOME, else in ~/.local/state.
void set_pstore_directory(std::filesystem::path directory);

// A bus object on a connection of its own. `address`: "system", "session", or a D-Bus
// address ("unix:path=..."). `timeout_usec` bounds the synchronous calls and is also the
// connection's method-call time-out for asynchronous calls. Throws SDBusError when it
// cannot connect.
std::unique_ptr<Bus> connect_bus(const std::string& address,
                                 std::uint64_t timeout_usec = 5'000'000);

// A bus object's calls wait out their time-out once each; when one has (a synchronous call
// of its own, or `what` took that long), a ping tells whether the daemon itself is silent.
// From then on every call on the connection fails at once, until the daemon sends
// something again, and bus_trouble() says what showed it ("block \"b\" calling ... timed
// out after 5000 ms and the bus daemon does not answer"); empty while nothing is known.
void check_bus_daemon(Bus* bus, const std::string& what);
std::string bus_trouble(const Bus* bus);

// Signals dropped so far by the sender checks of any block (Vistrel::count_dropped_signal).
std::uint64_t dropped_signals();

}  // namespace Vistrel::host
