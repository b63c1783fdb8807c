#pragma once

// How vistrel-run ends on SIGINT, SIGTERM and SIGHUP: while a pipeline runs, the first one
// asks it to stop and a stop that is not done within a grace of well under a second (the
// loop may be waiting on something that does not answer) ends the process by the signal
// itself, as does a second one. Before and after the run the signal's own default action
// applies at once. Nothing the runner makes is on disk, so nothing is left either way.

namespace Vistrel::runtime {
class Pipeline;
}

namespace Vistrel::runner {

// Installs the handlers; call first thing in main.
void install_stop_signals();

// The pipeline a signal asks to stop; null: none runs, a signal ends the process now.
void set_stop_target(runtime::Pipeline* pipeline);

// After an orderly end, before the process exits: the grace timer no longer fires.
void disarm_stop_timer();

// A run that failed after a stop signal came failed because of it (a blocking call it
// interrupted answers EINTR): it ends by that signal, as one that came before the start
// does. Returns only when no stop signal came.
void end_by_stop_signal();

}  // namespace Vistrel::runner
