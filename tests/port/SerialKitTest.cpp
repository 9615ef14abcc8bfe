#include "port/SerialKit.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "port/PortClose.h"
#include "port/PortCount.h"
#include "port/PortResult.h"
#include "port/PortTrace.h"
#include "port/UniqueFd.h"
#include "tests/port/ModemLineFault.h"
#include "tests/support/EndedProcess.h"
#include "tests/support/LockFile.h"
#include "tests/support/NeverReadingPeer.h"
#include "tests/support/PortHolderProcess.h"
#include "tests/support/StuckCloseWaitPeer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TimeLimit.h"
#include "tools/emulator/PseudoTerminal.h"

namespace osdflash {
namespace {

using emulator::PseudoTerminal;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kPort = 7;

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Bytes waiting in the port's input queue, seen through another descriptor of the same tty.
int InputQueued(int fd) {
  int queued = -1;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

// Reads from the port until want bytes came or 2 s passed.
Bytes ReadPort(SerialKit& kit, int port, size_t want) {
  Bytes got;
  const auto start = Clock::now();
  while (got.size() < want && MillisecondsSince(start) < 2000) {
    kit.WaitForInput(port, 100);
    uint8_t buffer[512];
    const PortCount n = kit.sio_read(port, buffer, sizeof buffer);
    got.insert(got.end(), buffer, buffer + n.count);
  }
  return got;
}

Bytes AllByteValues() {
  Bytes bytes(256);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

// A kit with port kPort on a fresh pseudo-terminal, opened.
class SerialKitOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_.MapPort(kPort, pty_.SlavePath());
    ASSERT_EQ(kit_.sio_open(kPort), PortResult::Ok) << "errno " << kit_.Report(kPort).open_error;
  }

  PseudoTerminal pty_;
  SerialKit kit_;
};

TEST_F(SerialKitOnPty, LineIsRaw38400EightBitsWithoutFlowControlAndReadsNeverWait) {
  const UniqueFd slave(::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(slave.Valid());
  termios tio{};
  ASSERT_EQ(tcgetattr(slave.Get(), &tio), 0);

  EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B38400));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK | BRKINT | IGNBRK),
            0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 0);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST_F(SerialKitOnPty, EveryByteValuePassesBothWaysUnchanged) {
  const Bytes all = AllByteValues();
  pty_.Write(all);
  EXPECT_EQ(ReadPort(kit_, kPort, all.size()), all);

  EXPECT_EQ(kit_.sio_write(kPort, all.data(), static_cast<int>(all.size())), PortCount::Bytes(256));
  EXPECT_EQ(pty_.Read(all.size(), 2000), all);
}

TEST_F(SerialKitOnPty, ReadReturnsAtOnceWithWhatWaits) {
  uint8_t buffer[16];
  const auto start = Clock::now();
  EXPECT_EQ(kit_.sio_read(kPort, buffer, sizeof buffer), PortCount::Bytes(0));
  EXPECT_LT(MillisecondsSince(start), 1000);

  // A frame goes out, the answer comes back; a short buffer takes only what fits.
  const Bytes frame{0x24, 0x07, 0x00, 0x89, 0x00, 0x0D, 0x0A};
  ASSERT_EQ(kit_.sio_write(kPort, frame.data(), static_cast<int>(frame.size())), PortCount::Bytes(7));
  EXPECT_EQ(pty_.Read(frame.size(), 2000), frame);
  pty_.Write({0x24, 0x08, 0x00, 0x82, 0x89, 0x27, 0x0D, 0x0A});
  kit_.WaitForInput(kPort, 2000);
  uint8_t first[3];
  ASSERT_EQ(kit_.sio_read(kPort, first, sizeof first), PortCount::Bytes(3));
  EXPECT_EQ(Bytes(first, first + 3), (Bytes{0x24, 0x08, 0x00}));
  EXPECT_EQ(ReadPort(kit_, kPort, 5), (Bytes{0x82, 0x89, 0x27, 0x0D, 0x0A}));
}

TEST_F(SerialKitOnPty, FlushDiscardsPendingInputOnlyWhenAskedTo) {
  struct Case {
    const char* label;
    int mode;
    bool input_kept;
  };
  const Case cases[] = {
      {"mode 0: input", SerialKit::kFlushInput, false},
      {"mode 1: output only", SerialKit::kFlushOutput, true},
      {"mode 2: both", SerialKit::kFlushBoth, false},
  };
  const UniqueFd observer(::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(observer.Valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes stale{0x24, 0x08, 0x00, 0x82};
    pty_.Write(stale);
    const auto start = Clock::now();
    while (InputQueued(observer.Get()) < static_cast<int>(stale.size()) && MillisecondsSince(start) < 2000) {
      kit_.WaitForInput(kPort, 10);
    }
    ASSERT_EQ(InputQueued(observer.Get()), static_cast<int>(stale.size()));

    EXPECT_EQ(kit_.sio_flush(kPort, c.mode), PortResult::Ok);
    uint8_t buffer[16];
    EXPECT_EQ(kit_.sio_read(kPort, buffer, sizeof buffer),
              PortCount::Bytes(c.input_kept ? static_cast<int>(stale.size()) : 0));
  }
}

TEST_F(SerialKitOnPty, CloseWaitsForAnEmptyQueueAndNoLonger) {
  const Bytes frame(64, 0x5A);
  ASSERT_EQ(kit_.sio_write(kPort, frame.data(), static_cast<int>(frame.size())), PortCount::Bytes(64));
  const auto start = Clock::now();
  EXPECT_EQ(kit_.sio_close(kPort), PortResult::Ok);
  const long long took = MillisecondsSince(start);
  EXPECT_GE(took, 100);   // two samples of an empty queue, 100 ms apart
  EXPECT_LT(took, 2500);  // far from the 3000 ms a stalled queue would take
  EXPECT_FALSE(kit_.IsOpen(kPort));
  EXPECT_EQ(pty_.Read(frame.size(), 2000), frame);
  EXPECT_EQ(kit_.sio_close(kPort), PortResult::BadPort);
}

TEST_F(SerialKitOnPty, OpeningAnOpenPortKeepsIt) {
  EXPECT_EQ(kit_.sio_open(kPort), PortResult::Ok);
  EXPECT_TRUE(kit_.IsOpen(kPort));
  pty_.Write({0x42});
  EXPECT_EQ(ReadPort(kit_, kPort, 1), Bytes{0x42});
}

TEST_F(SerialKitOnPty, EveryOperationRefusesBadNumbersAndBadArguments) {
  uint8_t buffer[4] = {};
  struct Case {
    const char* label;
    std::function<PortResult(SerialKit&)> call;
    PortResult expected;
  };
  const Case cases[] = {
      {"open -1", [](SerialKit& k) { return k.sio_open(-1); }, PortResult::BadPort},
      {"open 512", [](SerialKit& k) { return k.sio_open(512); }, PortResult::BadPort},
      {"close 512", [](SerialKit& k) { return k.sio_close(512); }, PortResult::BadPort},
      {"read -1", [&](SerialKit& k) { return k.sio_read(-1, buffer, 4).result; }, PortResult::BadPort},
      {"write 512", [&](SerialKit& k) { return k.sio_write(512, buffer, 4).result; }, PortResult::BadPort},
      {"flush -5", [](SerialKit& k) { return k.sio_flush(-5, 2); }, PortResult::BadPort},
      {"close of a port not open", [](SerialKit& k) { return k.sio_close(3); }, PortResult::BadPort},
      {"read of a port not open", [&](SerialKit& k) { return k.sio_read(3, buffer, 4).result; }, PortResult::BadPort},
      {"write of a port not open", [&](SerialKit& k) { return k.sio_write(3, buffer, 4).result; }, PortResult::BadPort},
      {"flush of a port not open", [](SerialKit& k) { return k.sio_flush(3, 2); }, PortResult::BadPort},
      {"read of length 0", [&](SerialKit& k) { return k.sio_read(kPort, buffer, 0).result; }, PortResult::BadParameter},
      {"read of length -1", [&](SerialKit& k) { return k.sio_read(kPort, buffer, -1).result; },
       PortResult::BadParameter},
      {"write of length 0", [&](SerialKit& k) { return k.sio_write(kPort, buffer, 0).result; },
       PortResult::BadParameter},
      {"flush mode 3", [](SerialKit& k) { return k.sio_flush(kPort, 3); }, PortResult::BadParameter},
      {"flush mode -1", [](SerialKit& k) { return k.sio_flush(kPort, -1); }, PortResult::BadParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(kit_), c.expected);
  }
  EXPECT_TRUE(kit_.IsOpen(kPort));
  EXPECT_FALSE(kit_.IsOpen(3));
}

TEST(SerialKit, OpenFailuresLeaveThePortClosed) {
  PseudoTerminal pty;
  struct Case {
    const char* label;
    std::string path;
    int expected_errno;
  };
  const Case cases[] = {
      {"no such device", "/nonexistent/ttyACM9", ENOENT},
      {"not a terminal", "/dev/null", ENOTTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SerialKit kit;
    kit.MapPort(9, c.path);
    EXPECT_EQ(kit.sio_open(9), PortResult::SystemFailure);
    EXPECT_FALSE(kit.IsOpen(9));
    EXPECT_EQ(kit.Report(9).open_error, c.expected_errno);
    uint8_t buffer[4];
    EXPECT_EQ(kit.sio_read(9, buffer, 4), PortCount::Failure(PortResult::BadPort));

    kit.MapPort(9, pty.SlavePath());
    EXPECT_EQ(kit.sio_open(9), PortResult::Ok);
    EXPECT_EQ(kit.Report(9).open_error, 0);
  }
}

// Another program on the port is seen before anything touches the line: the
// port is refused as busy and its holder named, and the line keeps the mode
// the other program left it in (a fresh slave echoes; the kit's raw set-up
// would not). A lock file whose process has ended holds nothing.
TEST(SerialKit, APortHeldByAnotherProgramIsLeftAlone) {
  enum class Holder { OpenFile, LockFile, StaleLockFile, FlockUnseenInProc, SecondKit };
  struct Case {
    const char* label;
    Holder holder;
    bool busy;
  };
  const Case cases[] = {
      {"a terminal program holds it open without a lock", Holder::OpenFile, true},
      {"a lock file names a running process", Holder::LockFile, true},
      {"a lock file names a process that has ended", Holder::StaleLockFile, false},
      {"another user's program holds the advisory lock", Holder::FlockUnseenInProc, true},
      {"another kit of this program has it open", Holder::SecondKit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PseudoTerminal pty;
    testing::TempFolder lock_dir;
    testing::TempFolder empty_proc;
    HolderSources sources;
    sources.lock_dirs = {lock_dir.Path().string()};
    const std::string lock_file =
        (lock_dir.Path() / ("LCK.." + std::filesystem::path(pty.SlavePath()).filename().string())).string();

    std::unique_ptr<testing::PortHolderProcess> other;
    SerialKit first_kit;
    int expected_pid = 0;
    switch (c.holder) {
      case Holder::OpenFile:
        other = std::make_unique<testing::PortHolderProcess>(pty.SlavePath(), testing::PortHolderProcess::Lock::None);
        expected_pid = other->Pid();
        break;
      case Holder::LockFile:
        other = std::make_unique<testing::PortHolderProcess>("");
        testing::WriteLockFile(lock_file, other->Pid());
        expected_pid = other->Pid();
        break;
      case Holder::StaleLockFile: {
        const pid_t ended = testing::EndedProcessId();
        ASSERT_GT(ended, 0);
        testing::WriteLockFile(lock_file, ended);
        break;
      }
      case Holder::FlockUnseenInProc:
        other = std::make_unique<testing::PortHolderProcess>(pty.SlavePath(), testing::PortHolderProcess::Lock::Flock);
        sources.proc_root = empty_proc.Path().string();
        break;
      case Holder::SecondKit:
        first_kit.MapPort(kPort, pty.SlavePath());
        ASSERT_EQ(first_kit.sio_open(kPort), PortResult::Ok);
        break;
    }
    // The mode a fresh slave starts in, as the other program left it.
    const UniqueFd look(::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(look.Valid());
    termios before{};
    ASSERT_EQ(tcgetattr(look.Get(), &before), 0);

    SerialKit kit;
    kit.SetHolderSources(sources);
    kit.MapPort(kPort, pty.SlavePath());
    const PortResult opened = kit.sio_open(kPort);

    termios after{};
    ASSERT_EQ(tcgetattr(look.Get(), &after), 0);
    if (!c.busy) {
      EXPECT_EQ(opened, PortResult::Ok);
      EXPECT_TRUE(kit.Report(kPort).holders.empty());
      continue;
    }
    EXPECT_EQ(opened, PortResult::SystemFailure);
    EXPECT_FALSE(kit.IsOpen(kPort));
    EXPECT_EQ(kit.Report(kPort).open_error, EBUSY);
    if (c.holder != Holder::SecondKit) {
      EXPECT_EQ(after.c_lflag, before.c_lflag) << "the other program's line was reconfigured";
      EXPECT_EQ(after.c_iflag, before.c_iflag);
    }
    if (expected_pid != 0) {
      ASSERT_EQ(kit.Report(kPort).holders.size(), 1u);
      const PortHolder& holder = kit.Report(kPort).holders.front();
      EXPECT_EQ(holder.pid, expected_pid);
      EXPECT_EQ(holder.name, "sleep");
      EXPECT_EQ(holder.lock_file, c.holder == Holder::LockFile ? lock_file : "");
      const std::string pid = "pid " + std::to_string(expected_pid);
      EXPECT_EQ(HolderText(kit.Report(kPort).holders), c.holder == Holder::LockFile
                                                           ? "sleep (" + pid + ", lock file " + lock_file + ")"
                                                           : "sleep (" + pid + ")");
    }
    const uint8_t byte = 0x24;
    EXPECT_EQ(kit.sio_write(kPort, &byte, 1), PortCount::Failure(PortResult::BadPort));
    EXPECT_TRUE(pty.Read(1, 100).empty()) << "a byte went into the other program's port";
  }
}

// A port just plugged in, which udev has not yet given to this user (or whose
// node is not there yet): within the retry bound the open is tried again
// until it succeeds; without one, for other errors, or once a stop is
// requested, the first failure stands.
TEST(SerialKit, APortNotYetReadyIsOpenedWithinTheRetryBound) {
  struct Case {
    const char* label;
    int error;      // what the first opens fail with
    bool retrying;  // a retry bound is set
    bool opens;
    bool stop = false;  // a stop has been requested
  };
  const Case cases[] = {
      {"permission not yet given, retried", EACCES, true, true},    {"node not yet there, retried", ENOENT, true, true},
      {"permission not yet given, no retry", EACCES, false, false}, {"another error is not retried", EIO, true, false},
      {"a stop ends the retries", EACCES, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PseudoTerminal pty;
    int attempts = 0;
    int stop_pipe[2];
    ASSERT_EQ(pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd stop_read(stop_pipe[0]);
    const UniqueFd stop_write(stop_pipe[1]);
    if (c.stop) {
      ASSERT_EQ(::write(stop_write.Get(), "s", 1), 1);
    }
    SerialKit kit;
    kit.SetWakeFd(stop_read.Get());
    kit.MapPort(kPort, pty.SlavePath());
    kit.SetDeviceOpener([&](const std::string& path) {
      if (++attempts <= 3) {
        errno = c.error;
        return UniqueFd();
      }
      return UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    });
    if (c.retrying) kit.RetryOpenUntil(Clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(kit.sio_open(kPort), c.opens ? PortResult::Ok : PortResult::SystemFailure);
    EXPECT_EQ(kit.Report(kPort).open_error, c.opens ? 0 : c.error);
    EXPECT_EQ(attempts, c.opens ? 4 : 1);
  }
}

// A device that will not raise its DTR and RTS lines may still answer: the
// port opens, and the errno is kept to explain a silence that may follow.
TEST(SerialKit, ModemLinesThatWillNotRiseDoNotStopTheOpen) {
  struct Case {
    const char* label;
    int error;  // what raising the lines fails with
    int kept;   // what the report keeps
  };
  const Case cases[] = {
      {"the device stalls the request", EPIPE, EPIPE},
      {"the request fails on the bus", EIO, EIO},
      {"a port without modem lines", ENOTTY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PseudoTerminal pty;
    testing::ModemLineFault fault(c.error);
    SerialKit kit;
    kit.SetDeviceCalls(fault);
    kit.MapPort(kPort, pty.SlavePath());
    const PortResult opened = kit.sio_open(kPort);
    EXPECT_EQ(opened, PortResult::Ok);
    EXPECT_EQ(kit.Report(kPort).open_error, 0);
    EXPECT_EQ(kit.Report(kPort).modem_error, c.kept);
    const uint8_t byte = 0x24;
    EXPECT_EQ(kit.sio_write(kPort, &byte, 1), PortCount::Bytes(1));
    EXPECT_EQ(pty.Read(1, 2000), Bytes{0x24});
  }
}

TEST(SerialKit, PortsMapToTtyAcmUnlessMappedElsewhere) {
  SerialKit kit;
  EXPECT_EQ(kit.DevicePath(0), "/dev/ttyACM0");
  EXPECT_EQ(kit.DevicePath(200), "/dev/ttyACM200");
  kit.MapPort(7, "/dev/pts/42");
  EXPECT_EQ(kit.DevicePath(7), "/dev/pts/42");
  EXPECT_EQ(kit.DevicePath(8), "/dev/ttyACM8");
}

TEST(SerialKit, PortsRunIndependently) {
  PseudoTerminal first, second;
  SerialKit kit;
  kit.MapPort(1, first.SlavePath());
  kit.MapPort(2, second.SlavePath());
  ASSERT_EQ(kit.sio_open(1), PortResult::Ok);
  ASSERT_EQ(kit.sio_open(2), PortResult::Ok);
  const uint8_t one = 0x11, two = 0x22;
  ASSERT_EQ(kit.sio_write(1, &one, 1), PortCount::Bytes(1));
  ASSERT_EQ(kit.sio_write(2, &two, 1), PortCount::Bytes(1));
  EXPECT_EQ(first.Read(1, 2000), Bytes{0x11});
  EXPECT_EQ(second.Read(1, 2000), Bytes{0x22});
  (void)kit.sio_close(1);  // what counts is that port 2 goes on working
  second.Write({0x33});
  EXPECT_EQ(ReadPort(kit, 2, 1), Bytes{0x33});
}

// Every descriptor of this process that refers to path.
int DescriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST(SerialKit, AnOpenPortKeepsItsOwnDescriptor) {
  PseudoTerminal pty;
  SerialKit kit;
  kit.MapPort(kPort, pty.SlavePath());
  ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);
  EXPECT_EQ(DescriptorsOn(pty.SlavePath()), 1);
  // A file opened next must not be handed the port's descriptor number.
  const UniqueFd bystander(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(bystander.Valid());
  const Bytes frame{0x24, 0x07, 0x00, 0x89, 0x00, 0x0D, 0x0A};
  EXPECT_EQ(kit.sio_write(kPort, frame.data(), static_cast<int>(frame.size())), PortCount::Bytes(7));
  EXPECT_EQ(pty.Read(frame.size(), 2000), frame);
}

TEST(SerialKit, PortsStillOpenAreClosedWhenTheKitGoes) {
  PseudoTerminal first, second;
  auto kit = std::make_unique<SerialKit>();
  kit->MapPort(0, first.SlavePath());
  kit->MapPort(511, second.SlavePath());
  ASSERT_EQ(kit->sio_open(0), PortResult::Ok);
  ASSERT_EQ(kit->sio_open(511), PortResult::Ok);
  EXPECT_EQ(DescriptorsOn(first.SlavePath()), 1);
  EXPECT_EQ(DescriptorsOn(second.SlavePath()), 1);
  kit.reset();
  EXPECT_EQ(DescriptorsOn(first.SlavePath()), 0);
  EXPECT_EQ(DescriptorsOn(second.SlavePath()), 0);
}

TEST_F(SerialKitOnPty, AfterAHangUpWritesCannotStartAndReadsBringNothing) {
  pty_.HangUp();
  const Bytes frame{0x24, 0x07, 0x00, 0x89, 0x00, 0x0D, 0x0A};
  EXPECT_EQ(kit_.sio_write(kPort, frame.data(), static_cast<int>(frame.size())), PortCount::Bytes(0));
  EXPECT_TRUE(kit_.Report(kPort).hung_up);
  uint8_t buffer[16];
  EXPECT_EQ(kit_.sio_read(kPort, buffer, sizeof buffer), PortCount::Failure(PortResult::SystemFailure));
  const auto start = Clock::now();
  (void)kit_.sio_close(kPort);  // a hung-up port: how long the close takes is what counts
  EXPECT_LT(MillisecondsSince(start), 2500);
  EXPECT_FALSE(kit_.IsOpen(kPort));
}

TEST_F(SerialKitOnPty, AWriteCutShortByAHangUpReportsIt) {
  // The device reads nothing, so the write blocks once the pty's buffer is
  // full, until the device goes away.
  std::thread unplug([this] {
    pollfd pfd{pty_.Master(), POLLIN, 0};
    ::poll(&pfd, 1, 5000);  // the write has begun
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty_.HangUp();
  });
  const Bytes image(64 * 1024, 0x5A);
  EXPECT_EQ(kit_.sio_write(kPort, image.data(), static_cast<int>(image.size())),
            PortCount::Failure(PortResult::ShortWrite));
  unplug.join();
}

// A quiet port and one whose device has gone both have nothing to read; the
// wait for input tells them apart by the port's poll and its device node,
// and from then on reads fail.
TEST(SerialKit, ADeviceGoneAwayIsSeenAsAHangUp) {
  struct Case {
    const char* label;
    std::function<void(SerialKit&, std::function<void()>&)> attach;  // maps port kPort; sets how the device goes
  };
  testing::TempFolder folder;
  // clang-format off
  const Case cases[] = {
      {"the line hangs up",
       [](SerialKit& kit, std::function<void()>& go) {
         auto pty = std::make_shared<PseudoTerminal>();
         kit.MapPort(kPort, pty->SlavePath());
         go = [pty] { pty->HangUp(); };
       }},
      // A FIFO opened for both directions never polls a hang-up: only its
      // name going away tells.
      {"the device node is removed",
       [&folder](SerialKit& kit, std::function<void()>& go) {
         const std::string node = (folder.Path() / "ttyACM9").string();
         ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
         kit.SetDeviceOpener([](const std::string& path) {
           return UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
         });
         kit.MapPort(kPort, node);
         go = [node] { ::unlink(node.c_str()); };
       }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SerialKit kit;
    std::function<void()> go;
    c.attach(kit, go);
    ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);
    uint8_t buffer[16];
    kit.WaitForInput(kPort, 10);
    EXPECT_EQ(kit.sio_read(kPort, buffer, sizeof buffer), PortCount::Bytes(0));
    EXPECT_FALSE(kit.Report(kPort).hung_up);

    go();
    kit.WaitForInput(kPort, 10);
    EXPECT_EQ(kit.sio_read(kPort, buffer, sizeof buffer), PortCount::Failure(PortResult::SystemFailure));
    EXPECT_TRUE(kit.Report(kPort).hung_up);
    (void)kit.sio_close(kPort);  // the report is what counts
    EXPECT_TRUE(kit.Report(kPort).hung_up) << "kept for the advice after the close";
  }
}

// A transmitter whose USB input has stopped never takes the bytes: the write
// ends at its bound with the short-write result rather than hold the program,
// and a close waits only as long as the queue it sees keeps changing.
struct StuckCase {
  const char* label;
  testing::NeverReadingPeer::Kind peer;
  int length;
  bool queue_seen;  // the system reports the bytes still queued: the close gives up after 3000 ms
};

void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.label; }

class SerialKitStuckPeer : public ::testing::TestWithParam<StuckCase> {};

// Room for a loaded machine above a bound that is itself seconds long.
constexpr long long kBoundSlackMs = 1500;

TEST_P(SerialKitStuckPeer, AWriteNotTakenEndsAtItsBoundAndTheCloseGivesUp) {
  const StuckCase& c = GetParam();
  const testing::TimeLimit limit(std::chrono::seconds(60), "a write and a close on a stuck peer");
  testing::NeverReadingPeer peer(c.peer);
  SerialKit kit;
  kit.SetDeviceOpener(peer.Opener());
  ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);
  const Bytes frame(static_cast<size_t>(c.length), 0x24);

  const auto start = Clock::now();
  EXPECT_EQ(kit.sio_write(kPort, frame.data(), c.length), PortCount::Failure(PortResult::ShortWrite));
  const long long took = MillisecondsSince(start);
  EXPECT_GE(took, SerialKit::WriteBoundMs(c.length));
  EXPECT_LT(took, SerialKit::WriteBoundMs(c.length) + kBoundSlackMs);
  EXPECT_TRUE(kit.Report(kPort).write_stuck);

  const auto closing = Clock::now();
  (void)kit.sio_close(kPort);  // how long the close takes is what counts
  const long long close_took = MillisecondsSince(closing);
  EXPECT_FALSE(kit.IsOpen(kPort));
  if (c.queue_seen) {
    EXPECT_GE(close_took, 3000);
    EXPECT_LT(close_took, 3000 + kBoundSlackMs);
  } else {
    EXPECT_LT(close_took, 3000);
  }
  EXPECT_TRUE(kit.Report(kPort).write_stuck) << "kept for the advice after the close";
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SerialKitStuckPeer,
    ::testing::Values(StuckCase{"SocketPairNeverRead", testing::NeverReadingPeer::Kind::SocketPair, 7, true},
                      StuckCase{"PipeFilledToCapacity", testing::NeverReadingPeer::Kind::FullPipe, 2059, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A port whose driver holds close() while output is queued (cdc-acm before
// Linux 6.6, see StuckCloseWaitPeer): sio_close gives up its own wait as
// before and returns while the driver's close goes on aside; what was in
// flight still leaves, and the port is released once it has.
TEST(SerialKit, AClosePendingInTheDriverDoesNotHoldTheCaller) {
  constexpr int kDriverCloseWaitS = 30;  // the tty_port default
  testing::StuckCloseWaitPeer peer(kDriverCloseWaitS);
  SerialKit kit;
  kit.SetDeviceCalls(peer.Calls());
  kit.SetDeviceOpener(peer.Opener());
  ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);

  auto closing = std::async(std::launch::async, [&] { return kit.sio_close(kPort); });
  // The kit's own wait is 3 s; the driver's is ten times that.
  const bool returned = closing.wait_for(std::chrono::seconds(kDriverCloseWaitS / 2)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "sio_close waited for the driver's close";
  const testing::StuckCloseWaitPeer::Drained drained = peer.Drain(10000);
  EXPECT_EQ(closing.get(), PortResult::SystemFailure) << "tcflush cannot drop the queue: the close says so";
  EXPECT_EQ(peer.ClosingWaitCs(), kDriverCloseWaitS * 100) << "a user may not change the closing wait";
  EXPECT_FALSE(kit.IsOpen(kPort));
  EXPECT_EQ(drained.bytes, peer.Written()) << "bytes in flight are not cancelled";
  EXPECT_TRUE(drained.ended) << "the close completed once they had left";
}

// What the kit tells a trace about its closes.
class CloseTrace final : public PortTrace {
 public:
  void Opened(int, PortResult, int) override {}
  void Closed(int, PortResult result) override { closes.push_back(result); }
  void ClosedWithOutputQueued(int, int queued_count, const ClosingWait& wait) override {
    queued.push_back(queued_count);
    waits.push_back(wait);
  }
  void Wrote(int, std::span<const uint8_t>, PortCount) override {}
  void Read(int, std::span<const uint8_t>, PortCount) override {}
  void Flushed(int, int, PortResult) override {}
  void HungUp(int) override {}

  std::vector<PortResult> closes;
  std::vector<int> queued;
  std::vector<ClosingWait> waits;
};

bool Asked(const std::vector<unsigned long>& requests, unsigned long request) {
  return std::ranges::find(requests, request) != requests.end();
}

// The driver's closing wait belongs to the device and outlives the program:
// it is touched only when a close would wait, with output still queued once
// the kit's own wait has given up. Then it is set to none where root may, and
// the trace says what became of it, and how much the driver held (cdc-acm:
// write URBs of 10240 bytes each, no byte count).
TEST(SerialKit, TheClosingWaitIsSetToNoneOnlyWhenOutputIsStillQueuedAtClose) {
  using Peer = testing::StuckCloseWaitPeer;
  struct Case {
    const char* label;
    Peer::Queue queue;
    Peer::Privilege privilege;
    PortResult closed;
    std::optional<ClosingWait::Outcome> traced;  // none: no line about the closing wait
    int closing_wait_cs;                         // the driver's afterwards
  };
  const Case cases[] = {
      {"nothing queued, as root", Peer::Queue::Empty, Peer::Privilege::Root, PortResult::Ok, std::nullopt, 3000},
      {"output queued, as root", Peer::Queue::Stuck, Peer::Privilege::Root, PortResult::SystemFailure,
       ClosingWait::Outcome::SetToNone, ASYNC_CLOSING_WAIT_NONE},
      {"output queued, as a user", Peer::Queue::Stuck, Peer::Privilege::User, PortResult::SystemFailure,
       ClosingWait::Outcome::Kept, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const testing::TimeLimit limit(std::chrono::seconds(30), c.label);
    Peer peer(30, c.queue, c.privilege);
    CloseTrace trace;
    SerialKit kit;
    kit.SetDeviceCalls(peer.Calls());
    kit.SetDeviceOpener(peer.Opener());
    kit.SetTrace(&trace);
    ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);
    EXPECT_EQ(kit.sio_close(kPort), c.closed);
    EXPECT_FALSE(kit.IsOpen(kPort));

    const std::vector<unsigned long> requests = peer.Requests();
    EXPECT_EQ(Asked(requests, TIOCGSERIAL), c.traced.has_value());
    EXPECT_EQ(Asked(requests, TIOCSSERIAL), c.traced.has_value());
    EXPECT_EQ(peer.ClosingWaitCs(), c.closing_wait_cs);
    ASSERT_EQ(trace.waits.size(), c.traced ? 1u : 0u);
    ASSERT_EQ(trace.closes, std::vector<PortResult>{c.closed});
    if (!c.traced) continue;
    EXPECT_EQ(trace.waits[0].outcome, *c.traced);
    EXPECT_EQ(trace.waits[0].wait_ms, *c.traced == ClosingWait::Outcome::Kept ? 30000 : 0);
    EXPECT_GT(trace.queued[0], 0);
    EXPECT_EQ(trace.queued[0] % 10240, 0) << "the driver counts write URBs, not bytes";
  }
}

// Within one program: a port whose close this kit left to the background
// (the cdc-acm model holds it for its 30 s closing wait) is not opened again
// while that close runs, since the kernel would hold the open until it ends.
// The open says so at once, and when the port will be free at the latest.
TEST(SerialKit, APortWhoseCloseStillRunsIsNotOpenedAgain) {
  const testing::TimeLimit limit(std::chrono::seconds(30), "a second open of a port still closing");
  testing::StuckCloseWaitPeer peer(30);
  SerialKit kit;
  kit.SetDeviceCalls(peer.Calls());
  kit.SetDeviceOpener(peer.Opener());
  ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);
  (void)kit.sio_close(kPort);  // left to the driver's closing wait

  const auto start = Clock::now();
  EXPECT_EQ(kit.sio_open(kPort), PortResult::SystemFailure);
  EXPECT_LT(MillisecondsSince(start), SerialKit::kOpenPatienceMs) << "the open waited for the kernel";
  EXPECT_EQ(peer.HeldOpens(), 0) << "the device was opened again";
  const SerialKit::PortReport& report = kit.Report(kPort);
  EXPECT_EQ(report.open_error, EBUSY);
  EXPECT_EQ(report.closing, PortClosing::Ours);
  EXPECT_GT(report.free_in_ms, 20000);
  EXPECT_LE(report.free_in_ms, 30000);
  EXPECT_TRUE(report.holders.empty());
}

// A pipe with a stop request at its read end, and the SIGINT handler of a
// program whose stop signals interrupt what blocks (no SA_RESTART): it asks
// for the stop.
int stop_pipe_write_end = -1;

void RequestStop(int) {
  const char byte = 's';
  (void)!::write(stop_pipe_write_end, &byte, 1);
}

// Device calls whose open waits as a tty's open does while a close of the
// tty holds its lock: a FIFO opened for reading with no writer blocks in
// open() until a signal interrupts it.
class HeldOpenCalls final : public DeviceCalls {
 public:
  int Open(const char* path, int) override { return ::open(path, O_RDONLY | O_CLOEXEC); }
  ssize_t Write(int fd, const void* buffer, size_t count) override { return ::write(fd, buffer, count); }
  int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
  int Flush(int fd, int queue) override { return ::tcflush(fd, queue); }
};

// Across programs: the kernel holds an open of a tty while a close of it runs
// elsewhere (up to the driver's 30 s closing wait). The kit gives the open up
// after its patience and calls the port busy closing; a Ctrl-C ends it at
// once, whichever of the program's threads the signal reaches.
TEST(SerialKit, AnOpenTheKernelHoldsEndsAfterItsPatienceOrAtAStop) {
  enum class Stop { None, SigintToTheOpeningThread, SigintToAnotherThread };
  struct Case {
    const char* label;
    Stop stop;
    int open_error;
    PortClosing closing;
  };
  const Case cases[] = {
      {"held by another program's close", Stop::None, EBUSY, PortClosing::Held},
      {"Ctrl-C reaches the opening thread", Stop::SigintToTheOpeningThread, EINTR, PortClosing::No},
      {"Ctrl-C reaches another thread", Stop::SigintToAnotherThread, EINTR, PortClosing::No},
  };
  testing::TempFolder folder;
  const std::string node = (folder.Path() / "ttyACM0").string();
  ASSERT_EQ(mkfifo(node.c_str(), 0600), 0);
  struct sigaction stop_action {};
  stop_action.sa_handler = RequestStop;
  sigemptyset(&stop_action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGINT, &stop_action, &previous), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const testing::TimeLimit limit(std::chrono::seconds(20), c.label);
    int stop_pipe[2];
    ASSERT_EQ(pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd stop_read(stop_pipe[0]);
    const UniqueFd stop_write(stop_pipe[1]);
    stop_pipe_write_end = stop_write.Get();
    HeldOpenCalls calls;
    SerialKit kit;
    kit.SetDeviceCalls(calls);
    kit.SetWakeFd(stop_read.Get());
    kit.MapPort(kPort, node);

    // A thread of the program besides the one that opens, as a signal sent
    // to the process may reach.
    std::promise<void> done;
    std::thread bystander([ended = done.get_future()] { ended.wait(); });
    const pthread_t opening = pthread_self();
    std::thread ctrl_c([&] {
      if (c.stop == Stop::None) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      pthread_kill(c.stop == Stop::SigintToTheOpeningThread ? opening : bystander.native_handle(), SIGINT);
    });
    const auto start = Clock::now();
    EXPECT_EQ(kit.sio_open(kPort), PortResult::SystemFailure);
    const long long took = MillisecondsSince(start);
    ctrl_c.join();
    done.set_value();
    bystander.join();

    EXPECT_EQ(kit.Report(kPort).open_error, c.open_error);
    EXPECT_EQ(kit.Report(kPort).closing, c.closing);
    if (c.stop == Stop::None) {
      EXPECT_GE(took, SerialKit::kOpenPatienceMs);
      EXPECT_LT(took, SerialKit::kOpenPatienceMs + kBoundSlackMs);
    }
  }
  sigaction(SIGINT, &previous, nullptr);
}

// The cdc-acm model's calls, but the transmitter leaves USB right after the
// kernel took a write.
class UnplugAfterWrite final : public DeviceCalls {
 public:
  explicit UnplugAfterWrite(testing::StuckCloseWaitPeer& peer) : peer_(peer) {}
  int Open(const char* path, int flags) override { return peer_.Calls().Open(path, flags); }
  ssize_t Write(int fd, const void* buffer, size_t count) override {
    const ssize_t written = peer_.Calls().Write(fd, buffer, count);
    peer_.Unplug();
    return written;
  }
  int Ioctl(int fd, unsigned long request, void* argument) override {
    return peer_.Calls().Ioctl(fd, request, argument);
  }
  int Flush(int fd, int queue) override { return peer_.Calls().Flush(fd, queue); }

 private:
  testing::StuckCloseWaitPeer& peer_;
};

// A transmitter that leaves USB while a write it took drains (cdc-acm's
// TIOCOUTQ then fails with EIO): the write does not count as gone, and the
// hang-up is seen at once.
TEST(SerialKit, AnUnplugWhileAWriteDrainsIsAHangUp) {
  using Peer = testing::StuckCloseWaitPeer;
  Peer peer(30, Peer::Queue::Empty);
  UnplugAfterWrite unplug(peer);
  SerialKit kit;
  kit.SetDeviceCalls(unplug);
  kit.SetDeviceOpener(peer.Opener());
  ASSERT_EQ(kit.sio_open(kPort), PortResult::Ok);
  const Bytes frame{0x24, 0x07, 0x00, 0x89, 0x00, 0x0D, 0x0A};
  EXPECT_EQ(kit.sio_write(kPort, frame.data(), static_cast<int>(frame.size())),
            PortCount::Failure(PortResult::ShortWrite));
  EXPECT_TRUE(kit.Report(kPort).hung_up);
  EXPECT_FALSE(kit.Report(kPort).write_stuck);
}

TEST_F(SerialKitOnPty, WaitForInputEndsWhenBytesArrive) {
  std::thread device([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty_.Write({0x24});
  });
  const auto start = Clock::now();
  kit_.WaitForInput(kPort, 10000);
  const long long took = MillisecondsSince(start);
  device.join();
  EXPECT_LT(took, 5000);
  uint8_t byte = 0;
  EXPECT_EQ(kit_.sio_read(kPort, &byte, 1), PortCount::Bytes(1));

  pty_.Write({0x25});
  const auto again = Clock::now();
  kit_.WaitForInput(kPort, 10000);
  EXPECT_LT(MillisecondsSince(again), 5000);
}

// A window's event loop, as the kit's wait sees it: one descriptor.
class PipeWakeSource final : public WakeSources {
 public:
  PipeWakeSource() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    read_end_ = UniqueFd(ends[0]);
    write_end_ = UniqueFd(ends[1]);
    wait_[0] = {read_end_.Get(), POLLIN, 0};
  }
  std::span<pollfd> WakeDescriptors() override {
    ++asked_;
    return wait_;
  }
  void Wake() { ASSERT_EQ(::write(write_end_.Get(), "w", 1), 1); }
  void Acknowledge() {
    char byte;
    ASSERT_EQ(::read(read_end_.Get(), &byte, 1), 1);
  }
  short Seen() const { return wait_[0].revents; }
  int Asked() const { return asked_; }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
  std::array<pollfd, 1> wait_{};
  int asked_ = 0;
};

// The wait ends for the wake source as for the port, and tells the source
// what it saw of its descriptor each time, nothing when the port woke it or
// the time ran out: the window runs its event loop only when it has to.
TEST_F(SerialKitOnPty, WaitForInputEndsForItsWakeSourceAndTellsItWhatItSaw) {
  PipeWakeSource source;
  kit_.SetWakeSources(&source);
  source.Wake();
  kit_.WaitForInput(kPort, 10000);
  EXPECT_TRUE(source.Seen() & POLLIN) << "woken by the source";
  source.Acknowledge();

  pty_.Write({0x24});
  kit_.WaitForInput(kPort, 10000);
  EXPECT_EQ(source.Seen(), 0) << "woken by the port";
  uint8_t byte = 0;
  EXPECT_EQ(kit_.sio_read(kPort, &byte, 1), PortCount::Bytes(1));

  kit_.WaitForInput(kPort, 50);
  EXPECT_EQ(source.Seen(), 0) << "the time ran out";
  EXPECT_EQ(source.Asked(), 3) << "the source is asked at every wait";

  kit_.SetWakeSources(nullptr);
  source.Wake();
  kit_.WaitForInput(kPort, 50);
  EXPECT_EQ(source.Asked(), 3) << "a source taken away is not asked";
}

TEST_F(SerialKitOnPty, WaitForInputWaitsItsTimeWhenNothingCanArrive) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    int port;
  };
  const Case cases[] = {
      {"quiet port", [] {}, kPort},
      {"port not open", [] {}, 3},
      {"port number out of range", [] {}, 999},
      // The wait that sees the hang-up ends at once and reports it; the
      // port stays readable for good, and later waits must not spin on it.
      {"device hung up, already seen",
       [this] {
         pty_.HangUp();
         kit_.WaitForInput(kPort, 10000);
         EXPECT_TRUE(kit_.Report(kPort).hung_up);
       },
       kPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    const auto start = Clock::now();
    kit_.WaitForInput(c.port, 300);
    EXPECT_GE(MillisecondsSince(start), 300);
  }
  const auto start = Clock::now();
  kit_.WaitForInput(kPort, 0);
  EXPECT_LT(MillisecondsSince(start), 1000);
}

// Updates side by side share readings of /proc: each of many asking at once
// sees the program that held its port before it asked, and only that one.
TEST(PortHoldersShared, EveryUpdateAskingAtOnceSeesItsHolder) {
  PseudoTerminal held;
  PseudoTerminal free;
  const testing::PortHolderProcess other(held.SlavePath(), testing::PortHolderProcess::Lock::None);
  testing::TempFolder no_locks;
  OpenDevices open_devices;
  HolderSources sources;
  sources.lock_dirs = {no_locks.Path().string()};
  sources.open_devices = &open_devices;

  constexpr int kUpdates = 16;
  std::vector<std::future<std::vector<PortHolder>>> looks;
  for (int i = 0; i < kUpdates; ++i) {
    const std::string path = i % 2 == 0 ? held.SlavePath() : free.SlavePath();
    looks.push_back(std::async(std::launch::async, [path, &sources] { return PortHolders(path, sources); }));
  }
  for (int i = 0; i < kUpdates; ++i) {
    SCOPED_TRACE(i);
    const std::vector<PortHolder> holders = looks[i].get();
    if (i % 2 == 1) {
      EXPECT_TRUE(holders.empty());
      continue;
    }
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders.front().pid, other.Pid());
    EXPECT_EQ(holders.front().name, "sleep");
  }
}

}  // namespace
}  // namespace osdflash
