#pragma once

// The pipeline file, read and checked before anything is built. Every fault in it becomes
// an InputError whose message says where (see docs/pipeline-format.md for the format).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages.h"
#include "vistrel/configuration.h"

namespace Vistrel::runner {

struct PortRef {
    std::string block;
    std::string port;
    std::string text() const { return block + "." + port; }
};

struct BlockSpec {
    std::string name;
    std::string type;
    BlockConfiguration config;
};

struct ConnectionSpec {
    PortRef from;
    PortRef to;
};

struct PipelineSpec {
    // Paths as written; empty entries never occur. Unset: the default plug-in.
    std::optional<std::vector<std::string>> plugins;
    // "none", "session", "system", "private" or a D-Bus address.
    std::string bus = "none";
    // Time-out of every bus call the blocks make, synchronous or not.
    int bus_timeout_ms = 5000;
    std::optional<int> log_level;
    std::optional<int> duration_ms;
    std::vector<BlockSpec> blocks;
    std::vector<ConnectionSpec> connections;
    bool record_all = false;
    std::vector<PortRef> record;
    // Print the debug values blocks report.
    bool record_debug = false;
    // Top-level keys the runner does not know itself, for the sections.
    std::map<std::string, nlohmann::json> sections;
};

// A larger file is refused before it is read whole.
inline constexpr std::size_t kMaxPipelineBytes = std::size_t{64} << 20;

// The top-level keys the runner reads itself (the others name sections), sorted.
std::vector<std::string> runner_keys();

// Parses the text of a pipeline file. `origin` names it in messages.
PipelineSpec parse_pipeline(const std::string& text, const std::string& origin);
// Reads and parses a file.
PipelineSpec load_pipeline(const std::filesystem::path& path);

// A message for one line of standard error: at most `limit` bytes, the middle left out
// when longer (a file's text quoted in it may be megabytes).
std::string excerpt(const std::string& message, std::size_t limit = 500);

// "block.port" into its two parts; throws InputError naming `where`.
PortRef parse_port_ref(const std::string& text, const std::string& where);

// A block's "config" object as a BlockConfiguration: booleans and strings as themselves,
// whole numbers that fit 32 bits as ints, other numbers as floats; arrays and objects as
// their JSON text, for the block to parse.
BlockConfiguration to_configuration(const nlohmann::json& config, const std::string& where);

}  // namespace Vistrel::runner
