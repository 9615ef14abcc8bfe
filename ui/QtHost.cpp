#include "ui/QtHost.h"

#include <wayland-client-core.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>
#include <chrono>
#include <thread>

namespace osdflash {

// The offscreen platform answers for X11 too, with no connection. Qt 6.4
// has no public interface to the Wayland display; its platform interface
// hands it out by name, and null on any other platform.
QtHost::QtHost() {
  if (!qGuiApp) return;
  if (const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) x11_ = x11->connection();
  if (QGuiApplication::platformName() == QLatin1String("wayland")) {
    if (QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface()) {
      wayland_ = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    }
  }
}

// A picture made visible reaches the screen in two posted steps: its area is
// marked dirty, which posts the window's repaint. One pass of processEvents()
// takes only the first, since events posted while it dispatches wait for the
// next pass; so the two are sent here, after the dispatch, along with those
// its handlers posted. Only dirty areas are painted. What was painted then
// goes to the X server now, not when the event loop is next about to wait:
// the caller may go on to block for a second. Both X11 and Wayland clients
// buffer their requests (a Wayland surface's new buffer and its commit) until
// the event loop is about to wait, so the pump sends them itself.
void QtHost::ProcessMessages() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  if (x11_) xcb_flush(x11_);
  // A full socket (EAGAIN) leaves the rest for the event loop, as Qt does.
  if (wayland_) (void)wl_display_flush(wayland_);
}

int QtHost::MillisecondField() { return MillisecondFieldOf(clock_()); }

void QtHost::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace osdflash
