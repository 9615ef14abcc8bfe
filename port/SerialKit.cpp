#include "port/SerialKit.h"

#include <fcntl.h>
#include <linux/major.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "port/OpenUnlessHeld.h"
#include "port/PortClose.h"

namespace osdflash {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCloseSampleMs = 100;
constexpr int kCloseStallMs = 3000;
constexpr int kLineBaud = 38400;
constexpr int kLineBitsPerByte = 10;  // start bit, eight data bits, stop bit
// How often a write looks whether the system has sent what it took.
constexpr int kDrainSampleMs = 1;

// For calls that do not wait on the device: one that a signal interrupts is
// made again. (The open, which can wait, has OpenUnlessHeld.)
int RetryOnInterrupt(auto call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Raw 38400 8N1, no flow control, reads that return at once with what waits.
// tio: the line as it was read at the open.
bool ConfigureLine(int fd, termios tio) {
  cfmakeraw(&tio);
  if (cfsetispeed(&tio, B38400) != 0 || cfsetospeed(&tio, B38400) != 0) return false;
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return RetryOnInterrupt([&] { return tcsetattr(fd, TCSANOW, &tio); }) == 0;
}

// DTR and RTS on: 0, or the errno of a port that has modem lines but would
// not raise them (a CDC-ACM device that stalls the request gives EPIPE or
// EIO). A pseudo-terminal has none at all (ENOTTY / EINVAL): nothing to tell.
int AssertModemLines(DeviceCalls& calls, int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (RetryOnInterrupt([&] { return calls.Ioctl(fd, TIOCMBIS, &lines); }) == 0 || errno == ENOTTY || errno == EINVAL) {
    return 0;
  }
  return errno;
}

constexpr int kGone = -1;

// What the driver reports still queued for output. Only 0 means empty, and
// no count is in bytes everywhere: cdc-acm reports its busy write URBs times
// 20 packets (10240 after a 1-byte write at high speed, 163840 when all 16
// are busy). 0 where the port tells nothing (a pipe, a socket pair); kGone
// once the device has left (cdc-acm: EIO after an unplug).
int OutputQueued(DeviceCalls& calls, int fd) {
  int queued = 0;
  if (RetryOnInterrupt([&] { return calls.Ioctl(fd, TIOCOUTQ, &queued); }) == 0) return queued;
  return errno == EIO || errno == ENXIO ? kGone : 0;
}

int Flush(DeviceCalls& calls, int fd, int queue) {
  return RetryOnInterrupt([&] { return calls.Flush(fd, queue); });
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr short kHangUpEvents = POLLHUP | POLLERR | POLLNVAL;

// The device node behind fd was removed: the descriptor has no name left.
bool NodeGone(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_nlink == 0;
}

// The device behind fd has gone: the line hung up, or its node was removed.
bool GoneAway(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return (::poll(&pfd, 1, 0) > 0 && (pfd.revents & kHangUpEvents)) || NodeGone(fd);
}

int MsUntil(Clock::time_point deadline) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

enum class Room { Ready, Broken, OutOfTime };

// Waits until the port takes bytes again, or the deadline passes.
Room WaitForRoom(int fd, Clock::time_point deadline) {
  for (;;) {
    const int left = MsUntil(deadline);
    if (left <= 0) return Room::OutOfTime;
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (pfd.revents & kHangUpEvents)) return Room::Broken;
    if (ready > 0) return Room::Ready;
  }
}

// Waits until the system reports the output queue empty: Ready, OutOfTime
// when the deadline passes first, Broken when the device has left. tcdrain
// would wait without a limit. cdc-acm polls writable only once no write URB
// is busy (its queue then reads 0: n_tty wants tty_chars_in_buffer below
// WAKEUP_CHARS), so the wait sleeps until the device has taken the bytes,
// and through the whole bound when it takes none. A port that polls writable
// with bytes still queued (a UART's last few, a socket) is sampled every
// millisecond instead.
Room Drained(DeviceCalls& calls, int fd, Clock::time_point deadline) {
  bool writable = false;  // the last wait saw the port writable with bytes still queued
  for (;;) {
    const int queued = OutputQueued(calls, fd);
    if (queued == 0) return Room::Ready;
    if (queued == kGone) return Room::Broken;
    const int left = MsUntil(deadline);
    if (left <= 0) return Room::OutOfTime;
    if (writable) {
      SleepMs(std::min(kDrainSampleMs, left));
      writable = false;
      continue;
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, left);
    if (ready > 0 && (pfd.revents & kHangUpEvents)) return Room::Broken;
    writable = ready > 0;
  }
}

// A pseudo-terminal keeps no output queue (TIOCOUTQ always reads 0): what the
// kernel took is in the other end's input already, and one that is not read
// refuses more, which the wait for room bounds.
bool IsPseudoTerminal(dev_t device) {
  const unsigned int number = major(device);
  return number >= UNIX98_PTY_SLAVE_MAJOR && number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

// Samples the output queue at once and every kCloseSampleMs until it is seen
// empty twice in a row (true), or has not changed for kCloseStallMs (false).
// A device that has left counts as empty: nothing more will go.
bool WaitForEmptyOutput(DeviceCalls& calls, int fd) {
  int last = OutputQueued(calls, fd);
  int empty_in_a_row = last <= 0 ? 1 : 0;
  auto unchanged_since = Clock::now();
  while (empty_in_a_row < 2) {
    SleepMs(kCloseSampleMs);
    const int queued = OutputQueued(calls, fd);
    empty_in_a_row = queued <= 0 ? empty_in_a_row + 1 : 0;
    if (queued != last) {
      last = queued;
      unchanged_since = Clock::now();
    } else if (Clock::now() - unchanged_since >= std::chrono::milliseconds(kCloseStallMs)) {
      return false;
    }
  }
  return true;
}

// When a close left to the driver lets go of the port at the latest.
std::optional<Clock::time_point> FreeBy(const ClosingWait& wait) {
  if (wait.wait_ms == ClosingWait::kNoLimit) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(wait.wait_ms);
}

// The line set-up of a real port; modem_error as AssertModemLines gives it.
UniqueFd OpenDevice(DeviceCalls& calls, const std::string& path, int stop_fd, int& modem_error, HeldOpen& held) {
  UniqueFd fd =
      OpenUnlessHeld([&] { return UniqueFd(calls.Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); },
                     std::chrono::milliseconds(SerialKit::kOpenPatienceMs), stop_fd, held);
  if (!fd.Valid()) return fd;
  // A second program on the same port would garble the frames of both, and
  // a probe sent into another program's transfer can spoil a flash. Before
  // anything touches the line: the advisory lock that other serial programs
  // take too, which also holds against root, for whom TIOCEXCL does not.
  if (RetryOnInterrupt([&] { return flock(fd.Get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) errno = EBUSY;
    return UniqueFd();
  }
  // Not a terminal: ENOTTY.
  termios line{};
  if (RetryOnInterrupt([&] { return tcgetattr(fd.Get(), &line); }) != 0) return UniqueFd();
  if (calls.Ioctl(fd.Get(), TIOCEXCL, nullptr) != 0) return UniqueFd();
  if (!ConfigureLine(fd.Get(), line)) return UniqueFd();
  modem_error = AssertModemLines(calls, fd.Get());
  if (Flush(calls, fd.Get(), TCIOFLUSH) != 0) return UniqueFd();
  return fd;
}

}  // namespace

int SerialKit::WriteBoundMs(int length) {
  return static_cast<int>(int64_t{length} * kLineBitsPerByte * 1000 / kLineBaud) + kWriteMarginMs;
}

SerialKit::~SerialKit() {
  for (int port = 0; port < kPortCount; ++port) {
    // Nobody is left to hear of a failed close.
    if (ports_[port].fd.Valid()) (void)sio_close(port);
  }
}

void SerialKit::MapPort(int port, std::string device_path) { mapped_[port] = std::move(device_path); }

std::string SerialKit::DevicePath(int port) const {
  auto it = mapped_.find(port);
  if (it != mapped_.end()) return it->second;
  return "/dev/ttyACM" + std::to_string(port);
}

bool SerialKit::IsOpen(int port) const { return InRange(port) && ports_[port].fd.Valid(); }

const SerialKit::PortReport& SerialKit::Report(int port) const {
  static const PortReport kNothing;
  return InRange(port) ? ports_[port].report : kNothing;
}

PortResult SerialKit::sio_open(int port) {
  if (!InRange(port)) return PortResult::BadPort;
  Port& p = ports_[port];
  if (p.fd.Valid()) return PortResult::Ok;
  const std::string path = DevicePath(port);
  p.report = {};
  UniqueFd fd;
  if (const std::shared_ptr<const ClosingPorts::Closing> closing = closing_.Find(path)) {
    // The kernel would hold this open until that close ends.
    p.report.closing = PortClosing::Ours;
    p.report.free_in_ms = closing->free_by ? std::max(MsUntil(*closing->free_by), 0) : -1;
    errno = EBUSY;
  } else {
    // A terminal program (screen, cat, pyserial) takes neither flock nor
    // TIOCEXCL: only its open file or lock file tells that it is there, and
    // even opening the port would raise DTR under it.
    p.report.holders = PortHolders(path, holder_sources_);
    if (p.report.holders.empty()) {
      HeldOpen held = HeldOpen::No;
      fd = OpenRetrying(path, p.report.modem_error, held);
      if (held == HeldOpen::TooLong) p.report.closing = PortClosing::Held;
    } else {
      errno = EBUSY;
    }
  }
  p.report.open_error = fd.Valid() ? 0 : errno;
  const PortResult result = fd.Valid() ? PortResult::Ok : PortResult::SystemFailure;
  if (trace_) trace_->Opened(port, result, p.report.open_error);
  if (!fd.Valid()) return result;
  struct stat status {};
  p.device = fstat(fd.Get(), &status) == 0 && S_ISCHR(status.st_mode) ? status.st_rdev : 0;
  p.fd = std::move(fd);
  return result;
}

UniqueFd SerialKit::OpenRetrying(const std::string& path, int& modem_error, HeldOpen& held) {
  constexpr int kRetryEveryMs = 100;
  for (;;) {
    UniqueFd fd = opener_ ? OpenUnlessHeld([&] { return opener_(path); }, std::chrono::milliseconds(kOpenPatienceMs),
                                           wake_fd_, held)
                          : OpenDevice(*calls_, path, wake_fd_, modem_error, held);
    const int error = errno;
    const bool not_ready_yet = error == ENOENT || error == EACCES || error == EPERM;
    if (fd.Valid() || !not_ready_yet || Clock::now() + std::chrono::milliseconds(kRetryEveryMs) > open_retry_until_ ||
        !PauseUnlessWoken(kRetryEveryMs)) {
      errno = error;
      return fd;
    }
  }
}

bool SerialKit::PauseUnlessWoken(int ms) const {
  pollfd wake{wake_fd_, POLLIN, 0};
  const int ready = ::poll(&wake, wake_fd_ >= 0 ? 1 : 0, ms);
  // Cut short by a signal: the next try, or the pause after it, sees a stop.
  return ready == 0 || (ready < 0 && errno == EINTR);
}

PortResult SerialKit::sio_close(int port) {
  if (!IsOpen(port)) return PortResult::BadPort;
  UniqueFd& fd = ports_[port].fd;
  const bool emptied = WaitForEmptyOutput(*calls_, fd.Get());
  const bool flushed = Flush(*calls_, fd.Get(), TCIOFLUSH) == 0;
  // What the flush left: cdc-acm before Linux 6.6 cannot cancel the write
  // URBs in flight, and holds close() for them for its closing wait.
  const int queued = emptied ? 0 : OutputQueued(*calls_, fd.Get());
  PortResult result = PortResult::SystemFailure;  // what was queued neither went out nor was discarded
  if (queued > 0) {
    const ClosingWait wait = DropQueuedOutputOnClose(*calls_, fd.Get());
    if (trace_) trace_->ClosedWithOutputQueued(port, queued, wait);
    closing_.CloseAside(std::move(fd), DevicePath(port), ports_[port].device, FreeBy(wait));
  } else {
    const bool closed = fd.Reset() == 0;
    if (flushed && closed) result = PortResult::Ok;
  }
  if (trace_) trace_->Closed(port, result);
  return result;
}

PortCount SerialKit::sio_read(int port, uint8_t* buffer, int length) {
  if (!IsOpen(port)) return PortCount::Failure(PortResult::BadPort);
  if (length < 1) return PortCount::Failure(PortResult::BadParameter);
  Port& p = ports_[port];
  const ssize_t n = ::read(p.fd.Get(), buffer, static_cast<size_t>(length));
  if (n > 0) {
    const PortCount read = PortCount::Bytes(static_cast<int>(n));
    if (trace_) trace_->Read(port, std::span<const uint8_t>(buffer, static_cast<size_t>(n)), read);
    return read;
  }
  if (n < 0 && (errno == EIO || errno == ENXIO)) MarkHungUp(port);
  // A hung-up terminal can read as empty as a quiet one; WaitForInput's poll
  // tells them apart.
  const PortCount result = p.report.hung_up || (n < 0 && errno != EAGAIN && errno != EINTR)
                               ? PortCount::Failure(PortResult::SystemFailure)
                               : PortCount::Bytes(0);
  if (trace_ && result.Failed()) trace_->Read(port, {}, result);
  return result;
}

PortCount SerialKit::sio_write(int port, const uint8_t* buffer, int length) {
  const PortCount result = Write(port, buffer, length);
  if (trace_ && length > 0) trace_->Wrote(port, std::span<const uint8_t>(buffer, static_cast<size_t>(length)), result);
  return result;
}

PortCount SerialKit::Write(int port, const uint8_t* buffer, int length) {
  if (!IsOpen(port)) return PortCount::Failure(PortResult::BadPort);
  if (length < 1) return PortCount::Failure(PortResult::BadParameter);
  Port& p = ports_[port];
  const int fd = p.fd.Get();
  const auto deadline = Clock::now() + std::chrono::milliseconds(WriteBoundMs(length));
  int sent = 0;
  Room room = Room::Ready;
  while (sent < length && room == Room::Ready) {
    const ssize_t n = calls_->Write(fd, buffer + sent, static_cast<size_t>(length - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      room = WaitForRoom(fd, deadline);  // the device is slower than we are
    } else {
      room = Room::Broken;
    }
  }
  if (room == Room::Ready && !IsPseudoTerminal(p.device)) room = Drained(*calls_, fd, deadline);
  if (room == Room::Ready) return PortCount::Bytes(length);
  if (room == Room::Broken && GoneAway(fd)) MarkHungUp(port);
  if (room == Room::Broken && sent == 0) return PortCount::Bytes(0);
  if (room == Room::OutOfTime) p.report.write_stuck = true;
  (void)Flush(*calls_, fd, TCOFLUSH);  // what is left of a broken write must not reach the device later
  return PortCount::Failure(PortResult::ShortWrite);
}

PortResult SerialKit::sio_flush(int port, int mode) {
  if (!IsOpen(port)) return PortResult::BadPort;
  int queue;
  switch (mode) {
    case kFlushInput: queue = TCIFLUSH; break;
    case kFlushOutput: queue = TCOFLUSH; break;
    case kFlushBoth: queue = TCIOFLUSH; break;
    default: return PortResult::BadParameter;
  }
  const PortResult result =
      Flush(*calls_, ports_[port].fd.Get(), queue) == 0 ? PortResult::Ok : PortResult::SystemFailure;
  if (trace_) trace_->Flushed(port, mode, result);
  return result;
}

void SerialKit::MarkHungUp(int port) {
  PortReport& report = ports_[port].report;
  if (!report.hung_up && trace_) trace_->HungUp(port);
  report.hung_up = true;
}

void SerialKit::WaitForInput(int port, int max_ms) {
  if (max_ms <= 0) return;
  std::vector<pollfd>& waits = waits_;
  waits.clear();
  // A port already known to be hung up stays readable for good: waiting on it
  // would spin, so only the time passes, or a wake-up.
  const bool watch_port = IsOpen(port) && !ports_[port].report.hung_up;
  if (watch_port) waits.push_back({ports_[port].fd.Get(), POLLIN, 0});
  if (wake_fd_ >= 0) waits.push_back({wake_fd_, POLLIN, 0});
  const std::span<pollfd> sources = wake_sources_ ? wake_sources_->WakeDescriptors() : std::span<pollfd>();
  const size_t sources_at = waits.size();
  waits.insert(waits.end(), sources.begin(), sources.end());
  const int ready = RetryOnInterrupt([&] { return ::poll(waits.data(), waits.size(), max_ms); });
  for (size_t i = 0; i < sources.size(); ++i) sources[i].revents = ready > 0 ? waits[sources_at + i].revents : 0;
  if (!watch_port) return;
  // The tty layer reports a device that left as POLLHUP or POLLERR. A node
  // removed with no hang-up shows only as silence, so it is looked for only
  // when the wait ran out.
  if ((ready > 0 && (waits[0].revents & kHangUpEvents)) || (ready == 0 && NodeGone(waits[0].fd))) MarkHungUp(port);
}

}  // namespace osdflash
