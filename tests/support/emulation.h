#pragma once

// Cross builds run every test in qemu-user, which does not emulate a few things of the
// kernel. A test that needs one of them says so and is skipped there; natively it runs.

#include <gtest/gtest.h>

#ifdef VISTREL_TEST_EMULATED
#define VISTREL_SKIP_UNDER_EMULATION(why) GTEST_SKIP() << "under emulation: " << (why)
#else
#define VISTREL_SKIP_UNDER_EMULATION(why) static_cast<void>(0)
#endif
