#include "ui/QtHost.h"

#include <glib.h>
#include <wayland-client-core.h>
#include <xcb/xcb.h>

#include <qpa/qplatformnativeinterface.h>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <algorithm>
#include <chrono>
#include <thread>

namespace osdflash {

// The offscreen platform answers for X11 too, with no connection. Qt 6.4
// has no public interface to the Wayland display; its platform interface
// hands it out by name, and null on any other platform. Qt's GLib event loop
// runs the main thread on GLib's default context.
QtHost::QtHost() {
  if (!qGuiApp) return;
  if (const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) x11_ = x11->connection();
  if (QGuiApplication::platformName() == QLatin1String("wayland")) {
    if (QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface()) {
      wayland_ = static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"));
    }
  }
  const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(qGuiApp->thread());
  if (dispatcher && dispatcher->inherits("QEventDispatcherGlib")) loop_ = g_main_context_default();
}

QtHost::~QtHost() = default;

// GLib's own way to let another poll wait for its loop: prepare the sources
// (Qt's see posted events, queued X11 events and due timers there, with no
// system call), then query the descriptors and the time to the next timer.
// What a pass then finds ready, it dispatches with a poll of its own.
QtHost::LoopLook QtHost::LookAtLoop() {
  wake_fds_.clear();
  if (!loop_ || !g_main_context_acquire(loop_)) return {};
  gint priority = 0;
  LoopLook look;
  look.ready = g_main_context_prepare(loop_, &priority);
  if (loop_fds_.empty()) loop_fds_.resize(4);
  gint count = 0;
  while ((count = g_main_context_query(loop_, priority, &look.timeout_ms, loop_fds_.data(),
                                       static_cast<gint>(loop_fds_.size()))) > static_cast<gint>(loop_fds_.size())) {
    loop_fds_.resize(static_cast<size_t>(count));
  }
  g_main_context_release(loop_);
  for (gint i = 0; i < count; ++i) {
    const GPollFD& fd = loop_fds_[static_cast<size_t>(i)];
    wake_fds_.push_back({fd.fd, static_cast<short>(fd.events), 0});
  }
  if (look.timeout_ms == 0) look.ready = true;
  return look;
}

// A picture made visible reaches the screen in two posted steps: its area is
// marked dirty, which posts the window's repaint. One pass of processEvents()
// takes only the first, since events posted while it dispatches wait for the
// next pass; so the two are sent here, after the dispatch, along with those
// its handlers posted. Only dirty areas are painted. What was painted then
// goes to the X server now, not when the event loop is next about to wait:
// the caller may go on to block for a second. Both X11 and Wayland clients
// buffer their requests (a Wayland surface's new buffer and its commit) until
// the event loop is about to wait, so the pump sends them itself, also what
// was painted at once outside a pass (a step of the progress bar); with
// nothing to send, the flush makes no system call. A change of the display
// that waits to be painted is a posted event, so a loop with nothing ready
// has nothing to paint either.
void QtHost::ProcessMessages() {
  bool pass = true;
  if (loop_) {
    bool woke = false;  // the last wait ended on one of the loop's descriptors
    for (pollfd& wake : wake_fds_) woke = std::exchange(wake.revents, 0) != 0 || woke;
    pass = woke || LookAtLoop().ready;
  }
  if (pass) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  }
  if (x11_) xcb_flush(x11_);
  // A full socket (EAGAIN) leaves the rest for the event loop, as Qt does.
  if (wayland_) (void)wl_display_flush(wayland_);
}

// Something ready now that no pass took (an event that waits for an outer
// loop level) would keep the loop's timeout at zero: such a wait lasts a
// frame, as without GLib, rather than spin.
int QtHost::PumpIntervalMs() {
  if (!loop_) return kFrameMs;
  const LoopLook look = LookAtLoop();
  if (look.timeout_ms == 0) return kFrameMs;
  return look.timeout_ms < 0 ? kLongestWaitMs : std::min(look.timeout_ms, kLongestWaitMs);
}

std::span<pollfd> QtHost::WakeDescriptors() {
  if (!loop_) return {};
  (void)LookAtLoop();
  return wake_fds_;
}

int64_t QtHost::Milliseconds() { return clock_(); }

void QtHost::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace osdflash
