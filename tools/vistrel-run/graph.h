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

// Writes the graph to `path`: DOT as it is, or for ".svg" and ".png" rendered by Graphviz's
// dot ($VISTREL_DOT, else "dot" on the PATH). Throws std::runtime_error when the file
// cannot be written or dot fails.
void write_graph(const std::string& dot, const std::filesystem::path& path);

// Whether `path` asks for a rendered picture.
bool wants_rendering(const std::filesystem::path& path);
// The dot program that write_graph() runs, or empty when none is found.
std::string find_dot();

}  // namespace Vistrel::runner
