#pragma once

#include <functional>
#include <string>

#include "tests/ui/XvfbServer.h"

namespace osdflash::testing {

// The screen a window test's X server gives it.
struct OwnScreen {
  std::string size = XvfbServer::kDefaultScreen;
  // QT_SCALE_FACTOR; empty for none, whatever the caller's environment says.
  std::string scale_factor;
};

// The main of a test that judges the window on a real X server: starts an
// Xvfb of its own, has Qt paint on it through platform xcb, makes the
// QApplication and returns what test returns. When the server cannot start
// or test throws, says so on standard error as "program: what" and returns 1.
int RunOnOwnXvfb(const char* program, int& argc, char** argv, const std::function<int()>& test,
                 const OwnScreen& screen = {});

}  // namespace osdflash::testing
