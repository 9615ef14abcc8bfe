#include "ui/QtHost.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <chrono>
#include <thread>

namespace osdflash {
namespace {

// Hands what was painted to the X server now, not when the event loop is next
// about to wait: the pump's caller may go on to block for a second.
void FlushDisplayConnection() {
  if (!qGuiApp) return;
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // The offscreen platform answers too, with no connection.
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (connection) xcb_flush(connection);
}

}  // namespace

// A picture made visible reaches the screen in two posted steps: its area is
// marked dirty, which posts the window's repaint. One pass of processEvents()
// takes only the first, since events posted while it dispatches wait for the
// next pass; so the two are sent here, after the dispatch, along with those
// its handlers posted. Only dirty areas are painted.
void QtHost::ProcessMessages() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  FlushDisplayConnection();
}

int QtHost::MillisecondField() { return SteadyMillisecondField(); }

void QtHost::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace osdflash
