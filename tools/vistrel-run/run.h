#pragma once

// A run of a pipeline file: load, build, wire, set up, start, run, stop, report.

#include "options.h"

namespace Vistrel::runner {

// The exit status (0, or 1 when blocks threw from process()); throws InputError for a
// pipeline that could not be built or run.
int run_pipeline(const Options& options);

}  // namespace Vistrel::runner
