#pragma once

#include <sys/types.h>

#include <string>

namespace osdflash::testing {

// A virtual X server (Xvfb) of its own, on the first free display, for as
// long as the object lives: the window is judged on a real X server even
// where there is no display. Throws std::runtime_error when Xvfb cannot be
// started.
class XvfbServer {
 public:
  // Xvfb's "WIDTHxHEIGHTxDEPTH"; depth 24 gives 32-bit pixels.
  static constexpr char kDefaultScreen[] = "1280x1024x24";

  explicit XvfbServer(const std::string& screen = kDefaultScreen);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for DISPLAY.
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace osdflash::testing
