// The runner's clean-up steps: each global setting's undoing runs however its scope ends,
// the last made first, so that a setting is put back before what it relied on.

#include "scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using Vistrel::runner::ScopeExit;

// Stands for the runner's globals: set by a phase, put back by its step.
struct Globals {
    std::string tools = "none";
    std::string target = "none";
    std::string undone;
};

void run_phases(Globals& g, bool fail) {
    g.tools = "bus";
    const ScopeExit reset_tools([&g] {
        g.tools = "none";
        g.undone += "tools;";
    });
    g.target = "pipeline";
    const ScopeExit untarget([&g] {
        g.target = "none";
        g.undone += "target;";
    });
    if (fail) {
        throw std::runtime_error("start failed");
    }
}

TEST(ScopeExit, EveryStepRunsLastFirstHoweverTheScopeEnds) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "left by an exception" : "left normally");
        Globals g;
        if (fail) {
            EXPECT_THROW(run_phases(g, fail), std::runtime_error);
        } else {
            run_phases(g, fail);
        }
        EXPECT_EQ(g.tools, "none");
        EXPECT_EQ(g.target, "none");
        EXPECT_EQ(g.undone, "target;tools;");
    }
}

}  // namespace
