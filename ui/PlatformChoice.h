#pragma once

#include <functional>
#include <string>

namespace osdflash {

// Reads an environment variable; null when it is not set.
using EnvironmentReader = std::function<const char*(const char* name)>;

// The Qt platform list the program asks for before its application object
// exists, or "" to leave Qt's own choice.
//
// On a Wayland session a window cannot place itself or stay on top, so the
// program prefers XWayland (platform xcb), where it is centred and kept on
// top, and falls back to native Wayland where there is no XWayland. A
// platform the user names in QT_QPA_PLATFORM is left alone (as is one given
// by -platform, which Qt puts before the variable).
std::string PreferredPlatform(const EnvironmentReader& environment);

// Sets QT_QPA_PLATFORM to PreferredPlatform's choice, if it makes one.
void PreferXWayland();

}  // namespace osdflash
