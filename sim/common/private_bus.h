#pragma once

// A private message bus for tests and the runner: its own dbus-daemon, listening on an
// abstract unix socket of a random name, that lets its user do anything. Nothing on it can
// reach or be reached from the session or system bus, and only the same user can connect.
// Nothing of it is on disk (its configuration and log are memory files), so however the
// process ends, even by SIGKILL, no file is left behind.
//
// The constructor returns once the daemon accepts connections; the destructor stops the
// daemon (SIGTERM, then SIGKILL if it lingers). Not copyable or movable: the object is the
// one owner of the daemon process.
//
// The daemon is killed when the thread that made the object ends (the parent-death
// signal follows the creating thread), so make it on a thread that outlives its use: the
// main thread or a test body.

#include <sys/types.h>

#include <optional>
#include <string>

#include "vistrel/unique_fd.h"

namespace sim {

class PrivateBus {
  public:
    // `daemon`: the dbus-daemon binary. Throws std::runtime_error when the daemon cannot be
    // started or does not report its address within a few seconds.
    explicit PrivateBus(const std::string& daemon = default_daemon());
    // The same, with `policy` (dbus-daemon <allow>/<deny> elements) added after the rules that
    // allow everything, to make the daemon refuse some requests.
    struct WithPolicy {
        std::string policy;
    };
    explicit PrivateBus(const WithPolicy& extra, const std::string& daemon = default_daemon());
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The address as the daemon reports it ("unix:abstract=...,guid=...").
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

    // A descriptor that turns readable when the daemon exits, for an event loop to watch
    // (-1 without one, on a kernel that has no process descriptors).
    int exit_fd() const { return exit_fd_.get(); }
    // The daemon's wait status once it has exited, reaping it; nothing while it runs. After
    // a reap the object owns no process, and the destructor signals none.
    std::optional<int> reap();

    // $VISTREL_DBUS_DAEMON, else /usr/bin/dbus-daemon.
    static std::string default_daemon();

  private:
    void stop();

    pid_t pid_ = -1;
    Vistrel::UniqueFd exit_fd_;
    std::string address_;
};

}  // namespace sim
