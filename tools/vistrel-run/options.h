#pragma once

// The runner's command line: one table of options gives both their parsing and --help.

#include <optional>
#include <string>

namespace Vistrel::runner {

struct Options {
    std::string pipeline;
    std::string list_blocks;
    std::optional<int> frames;
    std::optional<int> log_level;
    std::optional<std::string> plugin;
    bool help = false;
    bool version = false;
    bool check = false;
    std::string graph;
    std::string graph_format;
    std::string trace;
    int trace_limit_mib = 256;
    bool trace_limit_given = false;
    bool stats = false;
    std::string report;
    bool describe = false;
    bool markdown = false;
    std::string describe_type;
    std::string describe_plugin;
};

// Throws InputError for a command line the runner cannot act on.
Options parse_options(int argc, char** argv);

// The --help text.
std::string usage();

}  // namespace Vistrel::runner
