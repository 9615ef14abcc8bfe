// What one update through the window costs the machine: the window, on
// platform xcb on an X server of the test's own, flashes the emulated
// transmitter on a pseudo-terminal, once with a short image and once with a
// long one, while strace counts the system calls of the window program's own
// threads (the GUI thread and Qt's, with the X11 traffic) from the click to
// the end. The difference gives what each block of the transfer costs, free
// of the pauses and the connect stage. The serial traffic takes about nine
// calls a block, as in the command-line program; the window adds the steps of
// the progress bar sent to the X server. The bounds catch a GUI thread that
// wakes on a short time-out, or runs a pass of Qt's event loop (a poll and
// its wake-up's read and write) at every pump.

#include <QApplication>
#include <QWindow>
#include <QtTest>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "tests/support/SyscallCount.h"
#include "tests/support/TempFolder.h"
#include "tests/ui/OwnXvfb.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "ui/ProgramR8W.h"

using osdflash::MemoryRegistry;
using osdflash::SerialKit;
using osdflash::TProgramR8W;
using osdflash::testing::AttachedCount;
using osdflash::testing::PerBlock;
using osdflash::testing::SyscallCounts;
using osdflash::testing::TempFolder;

class WindowSyscallTest : public QObject {
  Q_OBJECT

 private slots:
  void EachBlockCostsLittleMoreThanTheSerialTraffic();
};

namespace {

constexpr int kPort = 7;
constexpr int kShortBlocks = 10;
constexpr int kLongBlocks = 49;

SyscallCounts FlashUnderStrace(int blocks) {
  const std::vector<uint8_t> image = osdflash::SampleFirmware(static_cast<size_t>(blocks) * 2048 - 1000);
  TempFolder folder;
  const std::string image_file = (folder.Path() / "image.bin").string();
  if (!osdflash::WriteImageFile(image_file, image)) throw std::runtime_error("cannot write the image file");
  // The look for other programs on the port finds none but this one, so the
  // machine's other processes do not count.
  const std::filesystem::path no_processes = folder.Path() / "proc";
  std::filesystem::create_directory(no_processes);
  const std::vector<int> window_threads = osdflash::testing::ThreadsOfThisProcess();

  osdflash::emulator::EmulatorOptions options;
  options.expected_image = image;
  // Each answer takes its time, as a transmitter programming a block does:
  // a window that wakes on a short time-out shows here.
  options.program_ms = 20;
  osdflash::emulator::DeviceEmulator device(options);
  SerialKit kit;
  kit.SetHolderSources({.proc_root = no_processes.string(), .lock_dirs = {}});
  kit.MapPort(kPort, device.SlavePath());
  MemoryRegistry registry;
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\TEST\\Device Parameters")
      .SetValue("PortName", "COM7");
  TProgramR8W window(kit, registry);
  // A busy machine must not run out a reply window the transmitter meant to answer in.
  window.host().SetClock(osdflash::emulator::PacedClock::For({&device}));
  window.session().ImageFile = image_file;
  window.show();
  const auto shown = std::chrono::steady_clock::now();
  while (!window.windowHandle()->isExposed() && std::chrono::steady_clock::now() - shown < std::chrono::seconds(10)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  AttachedCount count(window_threads);
  window.StartCommuImageClick();
  SyscallCounts counts = count.Stop();
  if (!device.Stop().Succeeded()) throw std::runtime_error("the window did not flash the image");
  return counts;
}

}  // namespace

void WindowSyscallTest::EachBlockCostsLittleMoreThanTheSerialTraffic() {
  // What a window does once (fonts, the first paint of each picture) is left
  // to an update of its own that is not counted, so that it falls into
  // neither count.
  (void)FlashUnderStrace(kShortBlocks);
  const SyscallCounts few = FlashUnderStrace(kShortBlocks);
  const SyscallCounts many = FlashUnderStrace(kLongBlocks);
  const PerBlock per_block(few, kShortBlocks, many, kLongBlocks);
  struct Bound {
    const char* call;
    double most_per_block;
  };
  // Expected: poll 2 (the two waits on the port), read 2, write 2, ioctl 3,
  // and the bar's step sent to the X server (a poll and a writev) every fifth
  // block or so, as it is painted at most ten times a second. The bounds
  // leave room for a loaded machine, which splits a frame over two reads or
  // wakes the loop for the X server now and then; a window that wakes on a
  // short time-out makes about 15 polls a block.
  // clang-format off
  const Bound bounds[] = {
      {"poll", 6.0},
      {"read", 4.0},
      {"write", 3.0},
      {"writev", 2.0},
      {"ioctl", 4.0},
      {"newfstatat", 1.0},
      {"clock_nanosleep", 1.0},
  };
  // clang-format on
  for (const Bound& bound : bounds) {
    const double calls = per_block.Of(bound.call);
    std::printf("%s: %.2f a block\n", bound.call, calls);
    QVERIFY2(calls <= bound.most_per_block, bound.call);
  }
  // The memory the allocator (and a sanitizer's runtime) maps now and then
  // is left out.
  const double total = per_block.WithoutMemory();
  std::printf("all: %.2f a block\n", total);
  QVERIFY(total <= 18.0);
}

int main(int argc, char** argv) {
  return osdflash::testing::RunOnOwnXvfb("window_syscall_test", argc, argv, [&] {
    WindowSyscallTest test;
    return QTest::qExec(&test, argc, argv);
  });
}

#include "WindowSyscallTest.moc"
