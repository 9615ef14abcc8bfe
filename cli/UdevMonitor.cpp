#include "cli/UdevMonitor.h"

#include <libudev.h>

#include <cerrno>
#include <memory>

namespace osdflash::cli {
namespace {

// Plug-in storms on a busy hub must not overflow the queue between reads.
constexpr int kReceiveBuffer = 1 << 20;

struct UdevUnref {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
  void operator()(udev_queue* queue) const { udev_queue_unref(queue); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

std::string TextOf(const char* text) { return text ? text : ""; }

class UdevMonitor : public UeventSource {
 public:
  UdevMonitor(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor, bool after_udev)
      : context_(std::move(context)), monitor_(std::move(monitor)), after_udev_(after_udev) {}

  int Fd() const override { return udev_monitor_get_fd(monitor_.get()); }
  bool AfterUdev() const override { return after_udev_; }

  UeventRead Read() override {
    errno = 0;
    const UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
    if (!device) {
      // Nothing waits, or what came was filtered out, or was not udev's or
      // the kernel's.
      if (errno == 0 || errno == EAGAIN || errno == EINTR) return {UeventRead::Outcome::Nothing, {}, 0};
      if (errno == ENOBUFS) return {UeventRead::Outcome::Lost, {}, 0};
      return {UeventRead::Outcome::Failed, {}, errno};
    }
    Uevent event;
    event.action = TextOf(udev_device_get_action(device.get()));
    event.devpath = TextOf(udev_device_get_devpath(device.get()));
    event.subsystem = TextOf(udev_device_get_subsystem(device.get()));
    event.devname = TextOf(udev_device_get_sysname(device.get()));
    return {UeventRead::Outcome::Event, std::move(event), 0};
  }

 private:
  UdevPtr<udev> context_;
  UdevPtr<udev_monitor> monitor_;
  bool after_udev_;
};

// udev runs when its control socket is there; libudev tells.
bool UdevRuns(udev* context) {
  const UdevPtr<udev_queue> queue(udev_queue_new(context));
  return queue && udev_queue_get_udev_is_active(queue.get()) == 1;
}

}  // namespace

std::unique_ptr<UeventSource> OpenUdevMonitor(int& error) {
  errno = 0;
  UdevPtr<udev> context(udev_new());
  if (!context) {
    error = errno != 0 ? errno : ENOMEM;
    return nullptr;
  }
  const bool after_udev = UdevRuns(context.get());
  errno = 0;
  UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), after_udev ? "udev" : "kernel"));
  if (!monitor) {
    error = errno != 0 ? errno : EPROTONOSUPPORT;
    return nullptr;
  }
  if (const int result = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr); result < 0) {
    error = -result;
    return nullptr;
  }
  // A larger queue is a wish, not a need: without the privilege for it the
  // default one serves.
  udev_monitor_set_receive_buffer_size(monitor.get(), kReceiveBuffer);
  if (const int result = udev_monitor_enable_receiving(monitor.get()); result < 0) {
    error = -result;
    return nullptr;
  }
  error = 0;
  return std::make_unique<UdevMonitor>(std::move(context), std::move(monitor), after_udev);
}

}  // namespace osdflash::cli
