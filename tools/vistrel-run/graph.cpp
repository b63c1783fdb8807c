// The pipeline as DOT (see graph.h).

#include "graph.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vistrel/runtime.h"
#include "vistrel/superblock.h"
#include "vistrel/unique_fd.h"

// POSIX leaves this declaration to the program; run_dot() passes it on so that dot runs with our
// environment.
extern char** environ;

namespace Vistrel::runner {

namespace {

// A DOT id or HTML text: quotes and markup characters escaped.
std::string quoted(const std::string& text) {
    // The result carries its own enclosing quotes, so callers write it as it is: a"b comes out as
    // "a\"b".
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Each character is replaced once, on the way out, so the & of an inserted &lt; is not escaped
// again.
std::string html(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Where an edge ends: a node and, for a block, its port.
struct End {
    std::string node;
    std::string port;
    // An export node has no ports, so its empty `port` leaves the node id alone; a leaf's port
    // gives "node":"port".
    std::string text() const { return quoted(node) + (port.empty() ? "" : ":" + quoted(port)); }
};

// Works in two passes over one text: add() writes the nodes and fills the maps, then dot() writes
// the edges from those maps. The maps are keyed by the address of a port, so the pipeline must
// stay as it is while this runs. Text and maps only grow, so dot() is for one call per Writer.
class Writer {
  public:
    explicit Writer(runtime::Pipeline& pipeline) : pipeline_(pipeline) {}

    std::string dot() {
        out_ << "digraph pipeline {\n"
             << "  rankdir=LR;\n"
             << "  node [shape=plain, fontname=\"Helvetica\", fontsize=10];\n"
             << "  edge [fontname=\"Helvetica\", fontsize=9];\n";
        // All nodes come before the first edge, because an input may be fed by a block that stands
        // later in the list, whose output must be in the maps by then.
        for (Block* block : pipeline_.blocks()) {
            add(*block, block->get_name(), pipeline_.type_of(block->get_name()), "  ");
            for (Block* leaf : block->get_blocks()) {
                for (const auto& out : leaf->own_outports()) {
                    top_of_output_[out.get()] = block;
                }
            }
        }
        // Every input of every leaf, from the output that feeds it. Between top-level blocks
        // an edge ends at a superblock's exported port; inside one it joins the children.
        for (Block* block : pipeline_.blocks()) {
            for (Block* leaf : block->get_blocks()) {
                for (const auto& provider : leaf->own_inports()) {
                    const InPortInternal& in = provider->get_inport_internal();
                    const OutPortInternal* source = in.source();
                    const auto from = outputs_.find(source);
                    // Skips an input with no source, and one whose source belongs to no node drawn
                    // above: neither has a place for the edge to start.
                    if (source == nullptr || from == outputs_.end()) {
                        continue;
                    }
                    End start = from->second;
                    End to{paths_[leaf], in.get_name()};
                    // The edge crosses between top-level blocks, so each end moves to its export
                    // node if it has one. For example, child a of S exports its output as "out"
                    // and feeds top-level B: the edge starts at "S/out", not at port of "S/a".
                    // Within one superblock both ends stay on the children, even when the port is
                    // exported too.
                    if (top_of_output_[source] != block) {
                        if (const auto e = exported_out_.find(source); e != exported_out_.end()) {
                            start = e->second;
                        }
                        if (const auto e = exported_in_.find(&in); e != exported_in_.end()) {
                            to = e->second;
                        }
                    }
                    out_ << "  " << start.text() << " -> " << to.text()
                         << " [label=" << quoted(std::string(in.get_datatype().record_name()))
                         << "];\n";
                }
            }
        }
        out_ << "}\n";
        return out_.str();
    }

  private:
    // `path` is the node's id: children of different superblocks may share a name.
    void add(Block& block, const std::string& path, const std::string& type,
             const std::string& indent) {
        // Kept for the edge pass, which has only the block's address and needs the node id that
        // was written for it.
        paths_[&block] = path;
        auto* super = dynamic_cast<Superblock*>(&block);
        if (super == nullptr) {
            leaf(block, path, type, indent);
            return;
        }
        const std::string title = block.get_name();
        // Graphviz draws a box only around a subgraph whose name starts with "cluster". The id
        // uses the whole path to stay apart from others, while the label shows the short name.
        out_ << indent << "subgraph " << quoted("cluster_" + path) << " {\n"
             << indent << "  label=" << quoted(title + (type.empty() ? "" : " (" + type + ")"))
             << ";\n"
             << indent << "  style=rounded; color=\"#777777\";\n";
        // Children go first: they fill the maps that end_of() reads below. The path grows with the
        // depth, as in "outer/inner/leaf", and the empty type keeps nested blocks without a type
        // line.
        for (Block* child : super->children()) {
            add(*child, path + "/" + child->get_name(), "", indent + "  ");
        }
        const std::string& name = path;
        // Exported ports: a node on the cluster, a dashed line to the child's port.
        for (const auto& name_in : super->get_inport_names()) {
            const InPortInternal* in = super->get_inport(name_in);
            const std::string node = name + "/" + name_in;
            out_ << indent << "  " << quoted(node) << " [shape=cds, label=" << quoted(name_in)
                 << ", class=\"exported-in\"];\n";
            // A name that gives no port still gets its node, but no dashed line and no map entry.
            if (in != nullptr) {
                // Looked up before the entry is replaced below, so the line goes to the next level
                // down. If inner and outer both export x, "outer/x" is joined to "outer/inner/x".
                if (const auto end = end_of(exported_in_, owners_in_, in)) {
                    out_ << indent << "  " << quoted(node) << " -> " << end->text()
                         << " [style=dashed, arrowhead=none];\n";
                }
                // Overwrites what a nested superblock stored, so that after the recursion the
                // outermost node is the one the edge pass finds.
                exported_in_[in] = {node, ""};
            }
        }
        for (const auto& name_out : super->get_outport_names()) {
            const OutPortInternal* out = super->get_outport(name_out);
            const std::string node = name + "/" + name_out;
            out_ << indent << "  " << quoted(node) << " [shape=cds, label=" << quoted(name_out)
                 << ", class=\"exported-out\"];\n";
            if (out != nullptr) {
                // The mirror of the inputs, with the line running from child to export node: in a
                // left-to-right layout this puts the exported outputs on the right.
                if (const auto end = end_of(exported_out_, outputs_, out)) {
                    out_ << indent << "  " << end->text() << " -> " << quoted(node)
                         << " [style=dashed, arrowhead=none];\n";
                }
                exported_out_[out] = {node, ""};
            }
        }
        out_ << indent << "}\n";
    }

    // `name` is the node id, the whole path; the title takes the block's own short name. While it
    // builds the cells, it also records where each input and output sits, for end_of() and the
    // edge pass.
    void leaf(Block& block, const std::string& name, const std::string& type,
              const std::string& indent) {
        std::vector<std::string> left;
        std::vector<std::string> right;
        for (const auto& provider : block.own_inports()) {
            const InPortInternal& in = provider->get_inport_internal();
            left.push_back(cell(in.get_name(), in.get_name(), ""));
            owners_in_[&in] = {name, in.get_name()};
        }
        // Descriptor and event ports are only shown: they enter no map, so no edge ends at them.
        for (const auto& fd : block.own_fdports()) {
            left.push_back(cell(fd->get_name(), fd->get_name() + " (fd)", "#cfe3f7"));
        }
        for (const auto& event : block.own_eventports()) {
            left.push_back(cell(event->get_name(), event->get_name() + " (event)", "#f7e3b5"));
        }
        for (const auto& out : block.own_outports()) {
            right.push_back(cell(out->get_name(), out->get_name(), ""));
            outputs_[out.get()] = {name, out->get_name()};
        }
        // At least one row, so that a block without ports still has a row to hold its title. With
        // 3 ports on the left and 1 on the right there are 3 rows, and the right side is filled up
        // with two borderless cells.
        const std::size_t rows = std::max<std::size_t>({left.size(), right.size(), 1});
        std::string title = "<b>" + html(block.get_name()) + "</b>";
        if (!type.empty()) {
            title += "<br/><font point-size=\"8\">" + html(type) + "</font>";
        }
        // The outer < and > make this an HTML-like label, which is why the texts inside go through
        // html() and the table itself is not quoted.
        out_ << indent << quoted(name) << " [label=<<table border=\"0\" cellborder=\"1\" "
             << "cellspacing=\"0\" cellpadding=\"3\">";
        for (std::size_t row = 0; row < rows; ++row) {
            out_ << "<tr>"
                 << (row < left.size() ? left[row] : std::string("<td border=\"0\"></td>"));
            // The title cell spans all rows, so it is written in the first only; again in a later
            // row it would add a column.
            if (row == 0) {
                out_ << "<td rowspan=\"" << rows << "\" bgcolor=\"#eeeeee\">" << title << "</td>";
            }
            out_ << (row < right.size() ? right[row] : std::string("<td border=\"0\"></td>"))
                 << "</tr>";
        }
        out_ << "</table>>];\n";
    }

    // A nested superblock's export node when there is one, else the child's own port.
    template <class Port>
    static std::optional<End> end_of(const std::map<const Port*, End>& exported,
                                     const std::map<const Port*, End>& own, const Port* port) {
        // The export map is asked first because a port exported by a nested superblock is in both
        // maps.
        if (const auto e = exported.find(port); e != exported.end()) {
            return e->second;
        }
        if (const auto o = own.find(port); o != own.end()) {
            return o->second;
        }
        return std::nullopt;
    }

    static std::string cell(const std::string& port, const std::string& text,
                            const std::string& colour) {
        // html() has already turned a quote in the name into &quot;, so it cannot end the
        // attribute that quoted() encloses.
        return "<td port=" + quoted(html(port)) +
               (colour.empty() ? "" : " bgcolor=" + quoted(colour)) + ">" + html(text) + "</td>";
    }

    runtime::Pipeline& pipeline_;
    std::ostringstream out_;
    std::map<const OutPortInternal*, End> outputs_;       // every leaf output: its block and port
    std::map<const InPortInternal*, End> owners_in_;      // every leaf input: its block and port
    std::map<const OutPortInternal*, End> exported_out_;  // the outermost cluster node
    std::map<const InPortInternal*, End> exported_in_;
    // The top-level block that holds each output; compared with the reading block to tell whether
    // an edge crosses between top-level blocks.
    std::map<const OutPortInternal*, Block*> top_of_output_;
    std::map<const Block*, std::string> paths_;  // node ids
};

}  // namespace

// A fresh Writer for each call, so no text or map entry carries over from an earlier graph.
std::string pipeline_dot(runtime::Pipeline& pipeline) {
    return Writer(pipeline).dot();
}

namespace {

// The extension must match exactly, so "g.DOT" is not taken as text. A file named just ".dot" has
// no extension and is not text either.
bool is_dot_text(const std::filesystem::path& path) {
    return path == "-" || path.extension() == ".dot" || path.extension() == ".gv";
}

// Runs dot with `args`, its standard input from `input` (or none) and its standard error
// into a memory file; returns its exit status and what it said there.
std::pair<int, std::string> run_dot(const std::string& program, std::vector<std::string> args,
                                    int input) {
    // With a memory file dot can write any amount of messages while we wait for it to exit; a full
    // pipe that nobody reads would block both.
    UniqueFd said(::memfd_create("vistrel-dot-said", MFD_CLOEXEC));
    if (!said) {
        throw std::runtime_error("cannot run " + program + ": " + std::strerror(errno));
    }
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // argv points into the strings of `args`, so `args` must not change from here until the spawn.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // The child carries out these actions in the order they are added, so the copies to 0 and 2
    // must come before the closing of everything from 3 up, which takes their originals.
    posix_spawn_file_actions_adddup2(&actions, said.get(), 2);
    // dot gets its three standard descriptors and nothing of ours: the plug-in's blocks open
    // theirs (the datacache nodes) without close-on-exec, as they must.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawn does not search the PATH, so `program` has to be a path, and it returns the
    // error number instead of setting errno.
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot run " + program + ": " + std::strerror(spawned));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string text;
    char chunk[4096];
    ssize_t n = 0;
    // dot wrote through a copy of this descriptor and so left the shared offset at the end, where
    // a plain read would find nothing. pread starts from 0 and moves on by what is already in
    // `text`.
    while ((n = ::pread(said.get(), chunk, sizeof chunk, static_cast<off_t>(text.size()))) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // A dot killed by a signal gives 128 plus its number, as a shell does: signal 11 becomes 139,
    // so it counts as a failure too.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// The output formats dot knows: it lists them when asked for one it does not.
std::vector<std::string> dot_formats(const std::string& program) {
    // The exit status is ignored, since dot is expected to refuse this request; only its message
    // matters.
    const std::string said = run_dot(program, {"-T?"}, -1).second;
    const std::string intro = "Use one of:";
    std::vector<std::string> formats;
    const auto at = said.find(intro);
    // "Use one of: png svg" gives {"png", "svg"}. Without the phrase the list stays empty, and
    // graph_format() then accepts no picture format.
    if (at != std::string::npos) {
        std::istringstream words(said.substr(at + intro.size()));
        std::string word;
        while (words >> word) {
            formats.push_back(word);
        }
    }
    return formats;
}

}  // namespace

std::string graph_format(const std::filesystem::path& path) {
    // Decided before dot is looked for, so DOT text needs no Graphviz.
    if (is_dot_text(path)) {
        return "";
    }
    const std::string program = find_dot();
    if (program.empty()) {
        throw std::runtime_error(path.string() +
                                 ": a picture needs Graphviz's dot, which is not installed "
                                 "(install graphviz, or give a .dot file)");
    }
    const std::vector<std::string> formats = dot_formats(program);
    std::string list;
    for (const auto& f : formats) {
        list += (list.empty() ? "" : " ") + f;
    }
    if (list.empty()) {
        list = "(" + program + " -T? listed none)";
    }
    const std::string ext = path.extension().string();
    // Covers both "graph", whose extension is empty, and "graph.", whose extension is a lone dot.
    if (ext.size() < 2) {
        throw std::runtime_error(path.string() +
                                 ": the extension names the format: .dot for DOT text, or one "
                                 "that dot draws: " +
                                 list);
    }
    // "out.svg" gives "svg". The comparison is exact, so "out.SVG" is refused unless dot lists it
    // that way.
    const std::string format = ext.substr(1);
    if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
        throw std::runtime_error(path.string() + ": dot does not draw \"" + format +
                                 "\"; it draws: " + list + " (or give a .dot file)");
    }
    return format;
}

std::string find_dot() {
    // Taken as given, without a look at the file; a wrong path shows up when run_dot() starts it.
    // An empty value counts as unset.
    if (const char* chosen = std::getenv("VISTREL_DOT"); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in the PATH means the current directory.
        const std::string candidate = (dir.empty() ? "." : dir) + "/dot";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// `format` must be what graph_format() returned for this `path`: empty selects DOT text, and
// anything else goes to dot as its -T option.
void write_graph(const std::string& dot, const std::filesystem::path& path,
                 const std::string& format) {
    if (path == "-") {
        std::cout << dot;
        std::cout.flush();
        return;
    }
    if (format.empty()) {
        std::ofstream out(path);
        out << dot;
        // Closed before the test because buffered text may fail only when it is flushed, on a full
        // disk for example. A failed open is caught by the same test.
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
        }
        return;
    }
    const std::string program = find_dot();
    // dot reads the graph from a memory file, so a dot that fails early cannot stop us with
    // SIGPIPE and nothing is left on disk.
    UniqueFd input(::memfd_create("vistrel-graph", MFD_CLOEXEC));
    // A short write counts as a failure. The rewind is needed because dot's standard input shares
    // this offset and would otherwise start at the end of the graph.
    if (!input ||
        ::write(input.get(), dot.data(), dot.size()) != static_cast<ssize_t>(dot.size()) ||
        ::lseek(input.get(), 0, SEEK_SET) != 0) {
        throw std::runtime_error("cannot hand the graph to dot: " +
                                 std::string(std::strerror(errno)));
    }
    const auto [status, said] =
        run_dot(program, {"-T" + format, "-o" + path.string()}, input.get());
    if (status != 0) {
        // Only the first line of dot's message is kept; without a newline, find() gives npos and
        // substr() takes it all.
        std::string first = said.substr(0, said.find('\n'));
        throw std::runtime_error(program + " could not draw " + path.string() +
                                 (first.empty() ? "" : ": " + first));
    }
}

}  // namespace Vistrel::runner
