#pragma once

#include <QString>
#include <exception>
#include <utility>

namespace osdflash {

// An exception's message as the user reads it: ending in a full stop.
QString ExceptionText(const char* message);

// Shows the exception in a critical message box captioned with the running
// program's ApplicationTitle; returns once the user has dismissed it.
void ShowException(const std::exception& exception);

// Runs an event handler. An exception that escapes it is shown and the
// program goes on, as after any other event.
template <typename Handler>
void RunHandler(Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (const std::exception& exception) {
    ShowException(exception);
  }
}

}  // namespace osdflash
