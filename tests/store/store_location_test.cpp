// Where the default store is: $XDG_STATE_HOME when it is an absolute path, else under $HOME;
// a relative value would put the user's settings wherever the run was started from.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vistrel/pstore.h"

namespace {

// The store's folder as a fresh process sees it under `state` (null: unset), on stderr.
void print_default_store(const char* state) {
    ::unsetenv("VISTREL_PSTORE_DIR");
    ::setenv("HOME", "/home/someone", 1);
    if (state != nullptr) {
        ::setenv("XDG_STATE_HOME", state, 1);
    } else {
        ::unsetenv("XDG_STATE_HOME");
    }
    std::fprintf(stderr, "store=%s\n", Vistrel::pstore().directory().c_str());
    std::fflush(stderr);
    ::_exit(0);
}

TEST(StoreLocationTest, ARelativeStateFolderIsIgnored) {
    struct Case {
        const char* state;
        const char* store;
    };
    const std::vector<Case> cases = {
        {"/var/state", "/var/state/vistrel/pstore"},
        {"state", "/home/someone/.local/state/vistrel/pstore"},
        {"./state", "/home/someone/.local/state/vistrel/pstore"},
        {"", "/home/someone/.local/state/vistrel/pstore"},
        {nullptr, "/home/someone/.local/state/vistrel/pstore"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state != nullptr ? c.state : "(unset)");
        // A process each (forked: the parent never makes its store), as the store is made
        // once per process.
        EXPECT_EXIT(print_default_store(c.state), ::testing::ExitedWithCode(0),
                    "^store=" + std::string(c.store) + "\n$");
    }
}

}  // namespace
