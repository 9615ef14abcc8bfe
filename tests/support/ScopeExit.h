#pragma once

#include <utility>

namespace osdflash::testing {

// Runs an action when its scope ends, however it ends: a failed ASSERT that
// returns early included. A helper thread that the test's main thread waits
// on uses it to hang up or request a stop, so that a failure in the helper
// fails the test at once instead of leaving the main thread waiting.
template <typename Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { action_(); }

 private:
  Action action_;
};

}  // namespace osdflash::testing
