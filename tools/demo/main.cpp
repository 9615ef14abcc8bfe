// osdflash-demo: a real update with no hardware. Starts the emulated
// transmitter on a pseudo-terminal, registers it as the device's port, puts a
// sample image in a fresh working folder and opens OsdFlash wired to it. With
// no display it runs the same update headless and prints what the window
// would show. Ends with what the transmitter received.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "headless/ConsoleReporter.h"
#include "headless/HeadlessWindow.h"
#include "port/MemoryRegistry.h"
#include "port/SerialKit.h"
#include "port/StandardDescriptors.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/emulator/PacedClock.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "ui/Application.h"
#include "ui/ProgramR8W.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"

namespace {

using namespace osdflash;

constexpr int kDemoPort = 7;
constexpr size_t kSampleImageBytes = 100000;
// As long as a small flash page takes: slow enough to watch the bar move.
constexpr int kProgramMsPerBlock = 40;

bool HaveDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return std::strcmp(platform, "offscreen") != 0 && std::strcmp(platform, "minimal") != 0;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

void RunInWindow(int argc, char** argv, SerialKit& kit, Registry& registry) {
  TApplication application(argc, argv);
  TProgramR8W window(kit, registry);
  window.show();
  std::cout << "Click Update in the OsdFlash window, watch \"Connected\", the bar and \"Finished\", then close it.\n"
            << std::flush;
  application.exec();
}

// The window's clock keeps pace with the emulated transmitter, so that a busy
// machine cannot make the demo miss the transmitter's answer to the probe.
void RunHeadless(SerialKit& kit, Registry& registry, const emulator::DeviceEmulator& transmitter) {
  std::cout << "No display found: running the same update headless.\n";
  HeadlessWindow window;
  window.Clock = emulator::PacedClock::For({&transmitter});
  auto session = std::make_unique<Session>(kit, registry, window, window);
  ConsoleReporter reporter(window, std::cout, isatty(STDOUT_FILENO) != 0);
  window.OnTimerTick = [&] { SystemTimerTimer(*session); };
  window.OnPump = [&] { reporter.Update(); };
  std::cout << "Update clicked.\n";
  StartCommuImageClick(*session);
  reporter.Update();
  reporter.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  // Before the emulated transmitter's pseudo-terminal and its port are
  // opened: neither must land where the demo's words are written.
  osdflash::OpenClosedStandardDescriptors();
  const bool headless = (argc > 1 && std::strcmp(argv[1], "--headless") == 0) || !HaveDisplay();

  char folder_template[] = "/tmp/osdflash-demo-XXXXXX";
  if (!mkdtemp(folder_template)) {
    std::cerr << "osdflash-demo: cannot make a working folder in /tmp\n";
    return 2;
  }
  const std::filesystem::path folder = folder_template;
  std::filesystem::current_path(folder);
  const std::vector<uint8_t> firmware = SampleFirmware(kSampleImageBytes);
  if (!WriteImageFile(kImageFileName, firmware)) {
    std::cerr << "osdflash-demo: cannot write the sample image in " << folder << '\n';
    return 2;
  }

  emulator::EmulatorOptions options;
  options.expected_image = firmware;
  options.program_ms = kProgramMsPerBlock;
  options.usb_packets = true;
  emulator::DeviceEmulator transmitter(options);

  SerialKit kit;
  kit.MapPort(kDemoPort, transmitter.SlavePath());
  MemoryRegistry registry;
  registry.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\DEMO0001\\Device Parameters")
      .SetValue("PortName", "COM" + std::to_string(kDemoPort));

  // Named as a real one would be on this machine: its port number is the
  // number of its /dev/ttyACM node.
  std::cout << "Emulated transmitter (USB B6F2:0005) on " << transmitter.SlavePath() << ", standing in for /dev/ttyACM"
            << kDemoPort << ".\nSample image: " << (folder / kImageFileName).lexically_normal().string() << " ("
            << firmware.size() << " bytes).\n";

  if (headless) {
    RunHeadless(kit, registry, transmitter);
  } else {
    RunInWindow(argc, argv, kit, registry);
  }

  const emulator::Verdict verdict = transmitter.Stop();
  const bool flashed = verdict.Succeeded();
  const std::string summary = verdict.Summary();
  // The notes (host acknowledgements a pseudo-terminal's purge swallowed and
  // the like) matter only when something went wrong.
  std::cout << "\nThe transmitter says: " << (flashed ? summary.substr(0, summary.find('\n') + 1) : summary);
  std::cout << (flashed ? "It received the image byte for byte.\n" : "It did not receive the whole image.\n");
  std::filesystem::current_path("/");
  std::filesystem::remove_all(folder);
  return flashed ? 0 : 1;
}
