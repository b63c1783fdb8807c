/*
 * Turns the command line into an Options value, driven by the kOptions table that also gives the
 * --help text. parse_options walks the arguments left to right: find_option picks the table row,
 * the row's apply function checks and stores the value, and a word that is no option goes to
 * take_operand. Conflicts between options are judged by check_combination after the last argument,
 * when all of them are known. Faults leave as InputError. usage walks the same table, so a new row
 * gets both its parsing and its help.
 */
#include "options.h"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "graph.h"
#include "messages.h"
#include "output.h"

namespace Vistrel::runner {

namespace {

constexpr std::string_view kUsageHead =
    R"(usage: vistrel-run [options] PIPELINE.json
       vistrel-run --check [options] PIPELINE.json
       vistrel-run --list-blocks PLUGIN.so
       vistrel-run --describe [TYPE] [PLUGIN.so] [--markdown]

Runs the pipeline file and prints one JSON line for every record published on a
recorded port: {"frame": N, "block": ..., "port": ..., "value": ...}.

options:
)";

constexpr std::string_view kUsageTail = R"(
A value may follow its option or be joined to it: --frames 3, --frames=3.

exit status: 0 done, 1 blocks threw from process() during the run or the records
could not be written, 2 bad input
)";

// Digits only (a minus at most): a space before the number is refused as one after it.
int parse_count(const std::string& option, const std::string& text, int low, int high) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars skips no leading space and takes no plus sign, and it stops at the first
    // character that is no digit: "12x" yields 12 with end at the x, so comparing end with the end
    // of the text refuses it. A number too big for long comes back as an error code.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        throw InputError(option + " needs an integer from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not \"" + text + "\"");
    }
    return static_cast<int>(value);
}

// An output file that is not a regular one (a FIFO would hold the run until someone read
// it) is refused before anything starts; "-" is standard output.
void check_option_file(const std::string& option, const std::string& path) {
    if (path == "-") {
        return;
    }
    try {
        check_output_file(path);
    } catch (const std::exception& e) {
        throw InputError(option + ": " + e.what());
    }
}

// One row of the table. apply is a plain function pointer, so the lambdas in the rows can capture
// nothing and reach the result only through the Options argument.
struct OptionSpec {
    std::string_view name;
    std::string_view alias;  // another spelling, not shown in --help
    // What follows the option in --help; `reads_value` when that is the option's own value
    // rather than operands of its own.
    std::string_view value;
    // Decides whether parse_options consumes a value. It is false for --describe although its
    // value text is not empty, because its operands are optional and go through take_operand.
    bool reads_value;
    std::string_view help;  // its lines
    // `option` as written, for messages; `value` empty when the option reads none.
    void (*apply)(Options& options, const std::string& option, const std::string& value);
};

// In the order --help lists them.
const std::array kOptions = {
    OptionSpec{"--frames", "", "N", true,
               "publish N frames (replaces every frame source's \"frames\")",
               [](Options& o, const std::string& option, const std::string& value) {
                   // Zero is accepted, and since frames is an optional, a 0 given here stays
                   // distinct from no --frames at all.
                   o.frames = parse_count(option, value, 0, 1'000'000'000);
               }},
    OptionSpec{"--log-level", "", "N", true,
               "log entries of level N and below go to standard error\n"
               "(default 2): 0 nothing, 1 failed operations, 2 problems a\n"
               "block works around (and configuration keys no block read),\n"
               "3 information, 4 traces",
               [](Options& o, const std::string& option, const std::string& value) {
                   o.log_level = parse_count(option, value, 0, 4);
               }},
    OptionSpec{"--plugin", "", "PATH", true,
               "load this plug-in where the file names none\n"
               "(default: $VISTREL_PLUGIN, else libdata-external.so)",
               [](Options& o, const std::string&, const std::string& value) { o.plugin = value; }},
    OptionSpec{
        "--list-blocks", "", "SO", true, "print the block types the plug-in registers, in order",
        [](Options& o, const std::string&, const std::string& value) { o.list_blocks = value; }},
    OptionSpec{"--graph", "", "FILE", true,
               "write the built pipeline as a Graphviz graph: DOT text for\n"
               ".dot, .gv or - (standard output), else drawn by Graphviz's dot\n"
               "in the format the extension names (.svg, .png, .pdf, ...)",
               [](Options& o, const std::string&, const std::string& value) {
                   o.graph = value;
                   if (o.graph.empty()) {
                       throw InputError("--graph needs a file name (see --help)");
                   }
                   try {
                       o.graph_format = graph_format(o.graph);
                   } catch (const std::exception& e) {
                       throw InputError(std::string("--graph ") + e.what());
                   }
                   check_option_file("--graph", o.graph);
               }},
    OptionSpec{"--trace", "", "FILE", true,
               "write every block run (with what triggered it), bus dispatch\n"
               "and timer to FILE: for .perfetto-trace or .pftrace in Perfetto's\n"
               "binary trace format, which Perfetto (ui.perfetto.dev) opens, else\n"
               "as Trace Event Format JSON, which Perfetto and chrome://tracing\n"
               "open",
               [](Options& o, const std::string&, const std::string& value) {
                   o.trace = value;
                   if (o.trace.empty()) {
                       throw InputError("--trace needs a file name (see --help)");
                   }
                   check_option_file("--trace", o.trace);
               }},
    OptionSpec{"--trace-limit", "", "N", true,
               "keep only the last N MiB of trace events (default 256; 0: no\n"
               "limit); the file and standard error say when earlier events\n"
               "were dropped",
               [](Options& o, const std::string& option, const std::string& value) {
                   // 1 << 20 is 1,048,576 MiB, or 1 TiB, the largest limit taken.
                   o.trace_limit_mib = parse_count(option, value, 0, 1 << 20);
                   // Kept apart because the default of 256 can also be typed: the number alone
                   // does not tell whether the option was given.
                   o.trace_limit_given = true;
               }},
    OptionSpec{"--stats", "", "", false,
               "at the end, one line per block on standard error: runs,\n"
               "exceptions, time in all and per run, share of the loop",
               [](Options& o, const std::string&, const std::string&) { o.stats = true; }},
    OptionSpec{"--report", "", "FILE", true,
               "at the end, one self-contained HTML page of the run: the\n"
               "graph, a plot of every recorded port, the facts, what the\n"
               "sections read back, the block timing (times with --stats or\n"
               "--trace; run durations over frames with --trace), the log",
               [](Options& o, const std::string&, const std::string& value) {
                   o.report = value;
                   // The page is a file of its own: standard output carries the records.
                   if (o.report.empty() || o.report == "-") {
                       throw InputError("--report needs a file name (see --help)");
                   }
                   try {
                       // Passing false keeps the error text from offering - for standard output,
                       // which was refused just above.
                       check_output_file(o.report, false);
                   } catch (const std::exception& e) {
                       throw InputError("--report: " + std::string(e.what()));
                   }
               }},
    OptionSpec{"--describe", "", "[TYPE] [SO]", false,
               "what a block type is: its ports with datatypes and record\n"
               "layouts, the configuration keys it reads (type, default,\n"
               "required), the datacache caches it opens and what it does on\n"
               "D-Bus, found by building one in a sandbox; without TYPE, one\n"
               "line for every type of the host and the plug-in",
               [](Options& o, const std::string&, const std::string&) { o.describe = true; }},
    OptionSpec{"--markdown", "", "", false,
               "with --describe: the plug-in's types as docs/blocks.md",
               [](Options& o, const std::string&, const std::string&) { o.markdown = true; }},
    OptionSpec{"--check", "", "", false,
               "build the pipeline, wire and set up every block, print its\n"
               "blocks (named as --stats names them) and connections, and end\n"
               "without running a frame",
               [](Options& o, const std::string&, const std::string&) { o.check = true; }},
    OptionSpec{"--version", "", "", false, "the runner's version and the plug-in API level",
               [](Options& o, const std::string&, const std::string&) { o.version = true; }},
    OptionSpec{"--help", "-h", "", false, "this text",
               [](Options& o, const std::string&, const std::string&) { o.help = true; }},
};

const OptionSpec* find_option(const std::string& arg) {
    for (const OptionSpec& option : kOptions) {
        // Without the test for an empty alias, an empty argument would equal the empty alias of
        // the first row and be taken for --frames.
        if (arg == option.name || (!option.alias.empty() && arg == option.alias)) {
            return &option;
        }
    }
    return nullptr;
}

bool is_option(const std::string& arg) {
    // A lone "-" is a word, not an option, whereas "--" counts as an option and ends up as an
    // unknown one.
    return arg.size() > 1 && arg[0] == '-';
}

// A word that is no option: the pipeline file, or with --describe a type or a plug-in.
void take_operand(Options& options, const std::string& arg) {
    // describe is set when --describe is read, so the words after it are sorted into a type and a
    // plug-in, while a word before it goes to pipeline.
    if (options.describe) {
        // A plug-in is a path or a shared library's name; anything else names a type.
        std::string& slot = arg.find('/') != std::string::npos || arg.ends_with(".so")
                                ? options.describe_plugin
                                : options.describe_type;
        // slot refers to the field chosen, so this one test catches a second type as well as a
        // second plug-in: "FovReader libx.so" fills both fields, "FovReader Recorder" is refused.
        if (!slot.empty()) {
            throw InputError("--describe takes one type and one plug-in (see --help)");
        }
        slot = arg;
    } else if (options.pipeline.empty()) {
        options.pipeline = arg;
    } else {
        throw InputError("more than one pipeline file given (see --help)");
    }
}

// The options that do not go together, and what is missing.
void check_combination(const Options& options) {
    if (options.markdown && !options.describe) {
        throw InputError("--markdown goes with --describe (see --help)");
    }
    // Help and version need no pipeline file, so they leave before the tests for one.
    if (options.help || options.version) {
        return;
    }
    if (options.check && (options.describe || !options.list_blocks.empty())) {
        throw InputError("--check goes with a pipeline file (see --help)");
    }
    if (options.check && (!options.trace.empty() || options.stats || !options.report.empty())) {
        throw InputError(
            "--check runs no frame, so --trace, --stats and --report have nothing to show");
    }
    if (options.describe) {
        if (!options.list_blocks.empty()) {
            throw InputError("--describe and --list-blocks do not go together");
        }
        return;
    }
    // Exactly one of the two must be set. The sides are equal when both are empty (no file given)
    // or both are filled (a file next to --list-blocks), and the message is chosen by which case
    // it is.
    if (options.pipeline.empty() == options.list_blocks.empty()) {
        throw InputError(options.pipeline.empty() ? "no pipeline file given (see --help)"
                                                  : "--list-blocks takes no pipeline file");
    }
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options options;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        // "--frames=3" as "--frames 3".
        std::optional<std::string> attached;
        // Only words starting with -- are split, so a pipeline file named a=b.json stays whole.
        // The split is at the first =, so --graph=a=b.dot gives the value a=b.dot.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            attached = arg.substr(eq + 1);
            arg.resize(eq);
        }
        if (const OptionSpec* option = find_option(arg)) {
            std::string value;
            if (option->reads_value && attached) {
                // Taking the value out empties attached. If it is still set once the option has
                // been handled, the option reads no value, which is the test after this branch.
                value = *std::exchange(attached, std::nullopt);
            } else if (option->reads_value) {
                if (k + 1 >= argc) {
                    throw InputError(arg + " needs a value (see --help)");
                }
                // The next argument is taken as it stands, even with a leading dash. This lets
                // "--graph -" work, and "--frames --stats" fails in parse_count rather than here.
                value = argv[++k];
            }
            option->apply(options, arg, value);
        } else if (is_option(arg)) {
            throw InputError("unknown option " + arg + " (see --help)");
        }
        // Reached with --stats=1: the row's apply has run by then, but the throw discards options.
        if (attached) {
            throw InputError(arg + " takes no value (see --help)");
        }
        if (!is_option(arg)) {
            take_operand(options, arg);
        }
    }
    check_combination(options);
    return options;
}

std::string usage() {
    // Help starts in this column, on the option's line when the option leaves room.
    constexpr std::size_t kHelpColumn = 20;
    std::string text(kUsageHead);
    for (const OptionSpec& option : kOptions) {
        std::string line = "  " + std::string(option.name);
        if (!option.value.empty()) {
            line += " " + std::string(option.value);
        }
        // Two blanks are the least gap before the help: "  --list-blocks SO" is 18 long and just
        // fits in 20, while "  --describe [TYPE] [SO]" is 24 long and gets a line of its own, with
        // its help starting on the next.
        if (line.size() + 2 > kHelpColumn) {
            text += line + "\n";
            line.clear();
        }
        std::string_view help = option.help;
        while (!help.empty()) {
            // find gives npos on the last line, which min turns into the length of what is left.
            const std::size_t end = std::min(help.find('\n'), help.size());
            // Pads the option text up to the help column. On later passes, and after an option too
            // long for the column, line is empty and becomes 20 blanks.
            line.resize(kHelpColumn, ' ');
            text += line + std::string(help.substr(0, end)) + "\n";
            line.clear();
            // Steps over the newline too, but not past the end: on the last line end + 1 is one
            // more than the size.
            help.remove_prefix(std::min(end + 1, help.size()));
        }
    }
    return text + std::string(kUsageTail);
}

}  // namespace Vistrel::runner
