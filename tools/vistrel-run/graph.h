#pragma once

// The built pipeline as a Graphviz DOT graph (--graph FILE).
//
// Each leaf block is one node whose label is a table: its inputs, fd ports and event ports
// on the left, its name (and type, for top-level blocks) in the middle, its outputs on the
// right; every port is a DOT port named after it. fd ports and event ports are marked and
// coloured. A superblock is a cluster of its children with one small node per exported
// port, joined to the child's port by a dashed line. Every connection is an edge from an
// output to an input, labelled with the record name of its datatype.

#include <filesystem>
#include <string>

namespace Vistrel::runtime {
class Pipeline;
}

namespace Vistrel::runner {

std::string pipeline_dot(runtime::Pipeline& pipeline);

// What `path` asks for: "" for DOT text (".dot", ".gv", or "-" for standard output), else
// the output format of Graphviz's dot ($VISTREL_DOT, else "dot" on the PATH) that its
// extension names. Throws std::runtime_error, with the formats dot draws, when dot is not
// there or does not draw that one.
std::string graph_format(const std::filesystem::path& path);

// Writes the graph to `path` in the format graph_format() gave. Throws std::runtime_error
// when the file cannot be written or dot fails.
void write_graph(const std::string& dot, const std::filesystem::path& path,
                 const std::string& format);

// The dot program that write_graph() runs, or empty when none is found.
std::string find_dot();

}  // namespace Vistrel::runner
