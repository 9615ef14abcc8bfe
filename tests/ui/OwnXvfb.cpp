/*
 * Starts a private Xvfb, points Qt at it through the environment, runs the test inside a
 * QApplication there, and turns any thrown failure into status 1.
 */
#include "tests/ui/OwnXvfb.h"

#include <QApplication>
#include <cstdio>
#include <exception>

namespace osdflash::testing {

int RunOnOwnXvfb(const char* program, int& argc, char** argv, const std::function<int()>& test,
                 const OwnScreen& screen) {
  try {
    XvfbServer server(screen.size);
    qputenv("DISPLAY", server.Display().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (screen.scale_factor.empty()) {
      qunsetenv("QT_SCALE_FACTOR");
    } else {
      qputenv("QT_SCALE_FACTOR", screen.scale_factor.c_str());
    }
    // Made only after the environment is set, since Qt reads it here; it is destroyed before the
    // server.
    QApplication application(argc, argv);
    return test();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", program, failure.what());
    return 1;
  }
}

}  // namespace osdflash::testing
