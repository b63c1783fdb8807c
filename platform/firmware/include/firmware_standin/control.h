#pragma once

// Control surface of the firmware-folder stand-in, for tests and the runner.
//
// Linked into a process ahead of libc, the stand-in takes over the status calls (stat,
// stat64) for paths under /usr/lib/firmware/extra_optics_data/, where the optics correction
// data lives on a camera, so that no test depends on or touches the machine's real folder.
// Such a path is looked up in the folder given to set_root() instead (the rest of the path
// appended); without a root, every such path is absent (ENOENT). Every other path goes to
// libc untouched. Thread-safe.

#include <string>

namespace firmware_standin {

inline constexpr const char* kPrefix = "/usr/lib/firmware/extra_optics_data/";

// `folder` stands for kPrefix from now on; "" turns the redirection off (all absent).
void set_root(const std::string& folder);
// An entry that exists in memory only, looked up before the root: `name` is the path after
// kPrefix, `mode` the file type bits it reports (S_IFREG, S_IFDIR, ...). Nothing on disk.
void add_entry(const std::string& name, unsigned mode);
void remove_entry(const std::string& name);
// Every status call under kPrefix fails with `error` (e.g. EACCES) until cleared with 0.
void fail_with(int error);
// No root, no entries, no failure.
void reset();

// Status calls made for paths under kPrefix since the last reset.
unsigned long calls();

}  // namespace firmware_standin
