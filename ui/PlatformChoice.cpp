/*
 * Chooses the Qt platform list from the environment and, on a Wayland session, sets
 * QT_QPA_PLATFORM so that XWayland is tried first.
 */
#include "ui/PlatformChoice.h"

#include <cstdlib>
#include <cstring>

namespace osdflash {
namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::string PreferredPlatform(const EnvironmentReader& environment) {
  if (IsSet(environment("QT_QPA_PLATFORM"))) return {};
  const char* session = environment("XDG_SESSION_TYPE");
  // Either a set WAYLAND_DISPLAY or XDG_SESSION_TYPE exactly "wayland" counts; an X11 session
  // returns "".
  const bool wayland = IsSet(environment("WAYLAND_DISPLAY")) || (IsSet(session) && std::strcmp(session, "wayland") == 0);
  return wayland ? "xcb;wayland" : "";
}

void PreferXWayland() {
  const std::string platform = PreferredPlatform([](const char* name) { return std::getenv(name); });
  // Overwrites the variable only when PreferredPlatform found it unset or empty.
  if (!platform.empty()) setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}

}  // namespace osdflash
