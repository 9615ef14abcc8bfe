// realdriver-window-look FILE: what the grabs screen-recorder wrote to FILE
// show of the window's lower part, one line each time it changes: the grab's
// time (the guest's realtime clock, microseconds, as the rows' $EPOCHREALTIME)
// and what it shows ("Finished", green lamp, no bar, Update drawn). The rows
// run it in the guest once the window is done, so its slowness there holds
// up nothing measured.

#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tests/ui/ScreenLook.h"

namespace {

long long ClockUs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: realdriver-window-look FILE\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  const auto frames = osdflash::testing::ReadScreenFrames(QString::fromLocal8Bit(argv[1]));
  if (frames.empty()) {
    std::fprintf(stderr, "realdriver-window-look: no grabs in %s\n", argv[1]);
    return 1;
  }
  // The grabs carry the monotonic clock; the rows measure by the realtime one.
  const long long offset_us = ClockUs(CLOCK_REALTIME) - ClockUs(CLOCK_MONOTONIC);
  const osdflash::testing::WindowLook look;
  QString shown;
  for (const auto& frame : frames) {
    const QString now = osdflash::testing::Describe(look.Read(frame.image));
    if (now == shown) continue;
    shown = now;
    const long long at_us =
        std::chrono::duration_cast<std::chrono::microseconds>(frame.before.time_since_epoch()).count() + offset_us;
    std::printf("%lld %s\n", at_us, qPrintable(now));
  }
  return 0;
}
