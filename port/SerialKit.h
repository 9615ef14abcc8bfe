#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "port/ClosingPorts.h"
#include "port/DeviceCalls.h"
#include "port/OpenUnlessHeld.h"
#include "port/PortCount.h"
#include "port/PortHolders.h"
#include "port/PortResult.h"
#include "port/PortTrace.h"
#include "port/SerialPorts.h"
#include "port/UniqueFd.h"
#include "port/WakeSources.h"

namespace osdflash {

// The program's serial library: numbered ports on POSIX termios, raw 38400 8N1,
// no flow control, DTR and RTS asserted. Port n is /dev/ttyACM<n> unless MapPort
// points it elsewhere (a pseudo-terminal in tests and the demo).
class SerialKit final : public SerialPorts {
 public:
  // A write gives up once its bytes have had the time they take on the line
  // and this margin more: a transmitter whose USB input has stopped would
  // otherwise hold the program for good.
  static constexpr int kWriteMarginMs = 2000;
  // That bound for length bytes at 38400 baud, ten bits a byte.
  static int WriteBoundMs(int length);

  // An open that the kernel holds (while a close of the port still runs, see
  // OpenUnlessHeld) is given up after this long: the port counts as busy.
  static constexpr int kOpenPatienceMs = 1000;

  // Opens the device behind a port and sets up its line: an open descriptor,
  // or an invalid one with errno set. Tests put one of their own in its place
  // to hand the kit a socket or a pipe that stops taking bytes. It is held to
  // the open's patience as the kit's own open is.
  using DeviceOpener = std::function<UniqueFd(const std::string& path)>;

  SerialKit() = default;
  SerialKit(const SerialKit&) = delete;
  SerialKit& operator=(const SerialKit&) = delete;
  // Ports still open are closed the way sio_close closes them.
  ~SerialKit() override;

  void MapPort(int port, std::string device_path);
  std::string DevicePath(int port) const override;
  void SetDeviceOpener(DeviceOpener opener) { opener_ = std::move(opener); }
  // Until deadline, an open that fails because the node is not there yet or
  // not yet this user's (udev still setting up a port just plugged in) is
  // tried again every 100 ms, unless a stop is requested (the wake
  // descriptor). None by default.
  void RetryOpenUntil(std::chrono::steady_clock::time_point deadline) { open_retry_until_ = deadline; }
  // The calls through which the kit opens its ports, writes to them and sends
  // them requests; the system's unless set. They must outlive the kit's use of
  // them.
  void SetDeviceCalls(DeviceCalls& calls) { calls_ = &calls; }
  // Where sio_open looks for other programs that hold a port.
  void SetHolderSources(HolderSources sources) { holder_sources_ = std::move(sources); }
  // What is told of every call; none when null. The trace must outlive the
  // kit's use of it.
  void SetTrace(PortTrace* trace) { trace_ = trace; }

  // Opens and sets up the port: Ok, or SystemFailure (the port stays closed).
  // A port another program holds is left as it is, with EBUSY in the report:
  // one that another process has open or names in a live UUCP lock file is
  // not even opened (its holders go into the report); one locked with flock
  // or opened exclusively is closed again before its line is touched. So is
  // a port still closing (PortReport::closing): one whose close this kit
  // left to the background is not opened again until that close ends, and an
  // open that the kernel holds for a close elsewhere is given up after
  // kOpenPatienceMs. An open that a stop interrupts (the wake descriptor
  // readable) ends with EINTR. DTR and RTS that cannot be raised do not stop
  // the open: a device that refuses them may still answer; the report keeps
  // the errno.
  [[nodiscard]] PortResult sio_open(int port) override;
  // Waits for the output queue to drain (sampled at once and every 100 ms; two
  // empty samples in a row, or 3000 ms without change, end the wait), discards
  // what is left in both directions and closes: Ok, or SystemFailure. Output
  // that the driver still holds after that (cdc-acm before Linux 6.6 cannot
  // discard it) makes the result SystemFailure: the port's closing wait is
  // then set to none where the driver and our privileges allow it (see
  // DropQueuedOutputOnClose), and the close is left to a thread of its own,
  // since the driver may hold it for that wait (see ClosingPorts).
  [[nodiscard]] PortResult sio_close(int port) override;
  // Copies at most length bytes that have already arrived; never waits.
  // Returns their number (0 when none wait), BadParameter for length < 1,
  // SystemFailure on a read error, also once the port has hung up (see
  // PortReport::hung_up).
  [[nodiscard]] PortCount sio_read(int port, uint8_t* buffer, int length) override;
  // Returns once the system reports the bytes gone: length; no bytes when the
  // write cannot be started; ShortWrite when fewer went out, or when they were
  // not gone within WriteBoundMs (pending output is then discarded);
  // BadParameter for length < 1.
  [[nodiscard]] PortCount sio_write(int port, const uint8_t* buffer, int length) override;
  // Discards pending data: mode 0 input, 1 output, 2 both. Ok, BadParameter or
  // SystemFailure.
  [[nodiscard]] PortResult sio_flush(int port, int mode) override;

  // Blocks until input waits on the port, the wake descriptor is readable or
  // max_ms pass, whichever comes first. A hang-up seen here goes into the
  // report and ends the wait at once; on a port that is closed or already
  // known to be hung up it simply waits, so a caller polling in a loop never
  // spins.
  void WaitForInput(int port, int max_ms) override;
  // A descriptor that becomes readable when whoever runs the update wants it
  // to look up at once (a stop request): every wait ends then. -1 for none.
  void SetWakeFd(int fd) { wake_fd_ = fd; }
  // Whose descriptors also end every wait (a window's event loop); null for none.
  void SetWakeSources(WakeSources* sources) { wake_sources_ = sources; }

  bool IsOpen(int port) const override;
  const PortReport& Report(int port) const override;

 private:
  struct Port {
    UniqueFd fd;
    PortReport report;
    dev_t device = 0;  // the character device fd is open on; 0 for another kind of file
  };
  static bool InRange(int port) { return port >= 0 && port < kPortCount; }
  // sio_write without the trace.
  PortCount Write(int port, const uint8_t* buffer, int length);
  // Records in the report that the device behind port has gone.
  void MarkHungUp(int port);
  // The opener's open, tried again as RetryOpenUntil allows; held tells
  // whether the kernel held the last try.
  UniqueFd OpenRetrying(const std::string& path, int& modem_error, HeldOpen& held);
  // Sleeps ms unless the wake descriptor is or becomes readable: false then.
  // A signal may cut the sleep short.
  bool PauseUnlessWoken(int ms) const;

  std::array<Port, kPortCount> ports_{};
  std::map<int, std::string> mapped_;
  DeviceOpener opener_;
  HolderSources holder_sources_;
  std::chrono::steady_clock::time_point open_retry_until_{};
  DeviceCalls* calls_ = &SystemDeviceCalls();
  PortTrace* trace_ = nullptr;
  int wake_fd_ = -1;
  WakeSources* wake_sources_ = nullptr;
  std::vector<pollfd> waits_;
  ClosingPorts closing_;
};

}  // namespace osdflash
