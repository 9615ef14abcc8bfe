// osdflash-emulator: the video transmitter on a pseudo-terminal (or on a USB
// gadget's serial port), for trying the updater without hardware.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "port/StandardDescriptors.h"
#include "tools/emulator/DeviceEmulator.h"

namespace {

using namespace osdflash::emulator;

// After the update has ended, how long to keep listening for anything more
// the host might (wrongly) send.
constexpr auto kGracePeriod = std::chrono::milliseconds(300);

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the line is opened: its descriptor must not land where the
  // port's name and the verdict are written.
  osdflash::OpenClosedStandardDescriptors();
  ParsedArguments parsed = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    std::cerr << "osdflash-emulator: " << parsed.error << "\n\n" << UsageText();
    return 2;
  }
  if (parsed.help) {
    std::cout << UsageText();
    return 0;
  }
  if (!parsed.expect_file.empty()) {
    parsed.options.expected_image = ReadFile(parsed.expect_file);
    if (!parsed.options.expected_image) {
      std::cerr << "osdflash-emulator: cannot read " << parsed.expect_file << '\n';
      return 2;
    }
  }

  // Caught now rather than at the hang-up, far into the run.
  if (!parsed.line.unplug_file.empty() && access(parsed.line.unplug_file.c_str(), W_OK) != 0) {
    std::cerr << "osdflash-emulator: cannot write " << parsed.line.unplug_file << '\n';
    return 2;
  }

  // Ctrl-C and kill end the wait below instead of the process, so the
  // verdict so far is still reported. Blocked before the serving thread
  // starts, so it inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::optional<DeviceEmulator> emulator;
  try {
    emulator.emplace(parsed.options, parsed.line);
  } catch (const std::system_error& error) {
    std::cerr << "osdflash-emulator: " << error.what() << '\n';
    return 2;
  }
  std::cout << emulator->SlavePath() << std::endl;

  bool interrupted = false;
  while (!emulator->WaitForEnd(std::chrono::milliseconds(0))) {
    const timespec tick{0, 100'000'000};
    if (sigtimedwait(&signals, nullptr, &tick) > 0) {
      interrupted = true;
      break;
    }
  }
  if (!interrupted) {
    const timespec grace{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kGracePeriod).count()};
    sigtimedwait(&signals, nullptr, &grace);
  }
  const Verdict verdict = emulator->Stop();
  std::cerr << verdict.Summary();
  if (!parsed.save_file.empty() && !SaveImage(verdict, parsed.save_file)) {
    std::cerr << "osdflash-emulator: cannot write " << parsed.save_file << '\n';
    return 2;
  }
  return verdict.Succeeded() ? 0 : 1;
}
