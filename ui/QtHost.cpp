#include "ui/QtHost.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <chrono>
#include <thread>

namespace osdflash {

// The offscreen platform answers for X11 too, with no connection.
QtHost::QtHost() {
  const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11) display_ = x11->connection();
}

// A picture made visible reaches the screen in two posted steps: its area is
// marked dirty, which posts the window's repaint. One pass of processEvents()
// takes only the first, since events posted while it dispatches wait for the
// next pass; so the two are sent here, after the dispatch, along with those
// its handlers posted. Only dirty areas are painted. What was painted then
// goes to the X server now, not when the event loop is next about to wait:
// the caller may go on to block for a second.
void QtHost::ProcessMessages() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  if (display_) xcb_flush(display_);
}

int QtHost::MillisecondField() { return MillisecondFieldOf(clock_()); }

void QtHost::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace osdflash
