#pragma once

// Runs a clean-up step when the scope ends, however it ends: the undoing of a global
// setting stands next to the setting it undoes.
//
//   host::set_tools(tools);
//   const ScopeExit reset_tools([] { host::set_tools(InitTools{}); });

#include <utility>

namespace Vistrel::runner {

template <typename F>
class [[nodiscard]] ScopeExit {
  public:
    explicit ScopeExit(F step) : step_(std::move(step)) {}
    ~ScopeExit() { step_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    F step_;
};

}  // namespace Vistrel::runner
