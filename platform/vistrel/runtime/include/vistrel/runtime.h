#pragma once

// The host runtime: loads plug-ins, builds pipelines of blocks and runs them on one
// thread from one event loop.
//
//   Registry    block types by name, in registration order: those of loaded plug-ins
//               (each keeps its library loaded while its blocks live) and the host's own.
//   Loop        one epoll over watched descriptors, the bus connection and timers, plus
//               a stop request that may come from any thread or a signal handler.
//   Dispatcher  runs blocks on a Loop: watches their fd and event ports, schedules the
//               blocks downstream of an output that was set, runs `process` and clears
//               the triggers after each run.
//   Pipeline    named block instances and their connections, with the lifecycle.
//
// Each has its own header under vistrel/runtime/; this one includes them all.

#include "vistrel/runtime/dispatcher.h"
#include "vistrel/runtime/error.h"
#include "vistrel/runtime/loop.h"
#include "vistrel/runtime/pipeline.h"
#include "vistrel/runtime/registry.h"
#include "vistrel/runtime/tracer.h"
