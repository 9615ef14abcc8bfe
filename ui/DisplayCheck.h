#pragma once

#include <span>

namespace osdflash {

// Without a display Qt cannot start its platform plugin, and then it aborts
// the program with advice to reinstall it. The window program looks first,
// and says instead that there is no display and what to use without one.

// Whether the environment (DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM) or Qt's
// own options (-platform, -display) name somewhere for the window to open.
bool DisplayNamed(std::span<char* const> args);

// What the window program says, and exits 1 with, when none is named.
inline constexpr const char* kNoDisplayMessage =
    "OsdFlash: no display found: neither DISPLAY nor WAYLAND_DISPLAY is set, so the window cannot open.\n"
    "To flash without a window, use osdflash-cli (man osdflash-cli).\n";

// Between these two, a fatal message from Qt (its platform plugin failed to
// start on the display named) ends the program with status 1 and words to
// the same effect, in place of Qt's abort.
void ExitOnPlatformFailure();
void EndPlatformFailureExit();

}  // namespace osdflash
