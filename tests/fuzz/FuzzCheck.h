#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace osdflash::fuzz {

// Where the seeded runner is (seed and run), printed with a failure so the
// run can be replayed. libFuzzer saves the crashing input itself.
inline std::string& FuzzContext() {
  static std::string context;
  return context;
}

// A broken invariant: report it and abort, which both libFuzzer and CTest
// count as a failure.
[[noreturn]] inline void FuzzFailure(const char* what) {
  std::fprintf(stderr, "invariant broken: %s%s%s\n", what, FuzzContext().empty() ? "" : " at ", FuzzContext().c_str());
  std::abort();
}

#define FUZZ_CHECK(condition)                                    \
  do {                                                           \
    if (!(condition)) ::osdflash::fuzz::FuzzFailure(#condition); \
  } while (false)

}  // namespace osdflash::fuzz
