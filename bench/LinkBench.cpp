// Link benchmark: what the command exchange costs over a pseudo-terminal,
// next to the bare terminal's own round trip measured in the same run, and
// how much CPU an exchange burns while it waits for a silent device.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "headless/HeadlessWindow.h"
#include "link/CommandExchange.h"
#include "link/Frame.h"
#include "port/MemoryRegistry.h"
#include "port/PortResult.h"
#include "port/SerialKit.h"
#include "port/UniqueFd.h"
#include "tools/emulator/DeviceEmulator.h"
#include "update/Session.h"

namespace {

using namespace osdflash;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 5000;
constexpr int kPort = 9;

struct Figures {
  double median_us;
  double p90_us;
};

// Sorts the copy, then takes index n/2 as median and n*9/10 as p90: with 5000 samples, indices
// 2500 and 4500. Empty input is undefined.
Figures Summarise(std::vector<double> samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  return {samples_us[samples_us.size() / 2], samples_us[samples_us.size() * 9 / 10]};
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Each read waits at most one second; a timeout, error or end of file returns false, so a stalled
// peer fails the caller instead of blocking forever.
bool ReadExactly(int fd, uint8_t* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) != 1) return false;
    const ssize_t n = read(fd, buffer + got, count - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A pseudo-terminal with nothing on it: one thread writes the 7-byte probe on
// the slave and waits for 8 bytes, another answers on the master.
class BareLine {
 public:
  // The slave is made raw so the probe passes unchanged and arrives without line buffering. The
  // answering thread serves exactly kRoundTrips probes, then returns.
  BareLine() {
    master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    Check(master_.Valid() && grantpt(master_.Get()) == 0 && unlockpt(master_.Get()) == 0, "pseudo-terminal");
    slave_ = UniqueFd(::open(ptsname(master_.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    Check(slave_.Valid(), "open slave");
    termios tio{};
    Check(tcgetattr(slave_.Get(), &tio) == 0, "tcgetattr");
    cfmakeraw(&tio);
    Check(tcsetattr(slave_.Get(), TCSANOW, &tio) == 0, "tcsetattr");
    device_ = std::thread([this] {
      uint8_t got[sizeof kProbe];
      for (int i = 0; i < kRoundTrips; ++i) {
        if (!ReadExactly(master_.Get(), got, sizeof got)) return;
        if (write(master_.Get(), kAnswer, sizeof kAnswer) != sizeof kAnswer) return;
      }
    });
  }
  // If fewer than kRoundTrips round trips ran, the thread's next read times out after a second and
  // the join then completes.
  ~BareLine() { device_.join(); }

  void RoundTrip() {
    uint8_t got[sizeof kAnswer];
    Check(write(slave_.Get(), kProbe, sizeof kProbe) == sizeof kProbe, "write");
    Check(ReadExactly(slave_.Get(), got, sizeof got), "read");
  }

 private:
  static constexpr uint8_t kProbe[] = {0x24, 0x07, 0x00, 0x89, 0xAA, 0x0D, 0x0A};
  static constexpr uint8_t kAnswer[] = {0x24, 0x08, 0x00, 0x82, 0x89, 0x27, 0x0D, 0x0A};
  UniqueFd master_;
  UniqueFd slave_;
  std::thread device_;
};

struct Link {
  // The device's pseudo-terminal is mapped to kPort and opened before the session is told that
  // number, so SendCommand on session->Link talks to the emulator.
  explicit Link(emulator::EmulatorOptions options) : device(std::move(options)) {
    kit.MapPort(kPort, device.SlavePath());
    Check(kit.sio_open(kPort) == PortResult::Ok, "sio_open");
    session->ComPortNo = kPort;
  }
  emulator::DeviceEmulator device;
  SerialKit kit;
  HeadlessWindow window;
  MemoryRegistry registry;
  // Declared after kit, window and registry, so all three exist before the Session constructed
  // here refers to them.
  std::unique_ptr<Session> session = std::make_unique<Session>(kit, registry, window, window);
};

double Microseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  // Seconds and nanoseconds of this process's CPU time, summed as milliseconds.
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  try {
    std::printf("Link benchmark: %d round trips each over pseudo-terminals\n\n", kRoundTrips);
    // Taken in turns, so that whatever else the machine is doing weighs on
    // both figures alike.
    std::vector<double> bare_us;
    std::vector<double> exchange_us;
    {
      BareLine bare_line;
      Link link({});
      for (int i = 0; i < kRoundTrips; ++i) {
        auto start = Clock::now();
        bare_line.RoundTrip();
        bare_us.push_back(Microseconds(start));
        start = Clock::now();
        // SendCommand yields 1 when the probe is answered; anything else ends the run through the
        // exception handler.
        Check(SendCommand(link.session->Link, fcProbe, nullptr, 0) == 1, "probe not answered");
        exchange_us.push_back(Microseconds(start));
      }
    }
    const Figures bare = Summarise(std::move(bare_us));
    const Figures exchange = Summarise(std::move(exchange_us));
    // Compares medians only; e.g. 60 us for the exchange against 50 us bare gives 1.20x, within
    // the 1.5x target.
    const double ratio = exchange.median_us / bare.median_us;
    std::printf("bare pseudo-terminal round trip (7 bytes out, 8 back, two threads)\n");
    std::printf("    median %7.1f us   p90 %7.1f us\n", bare.median_us, bare.p90_us);
    std::printf("probe exchange (SendCommand against the emulator, purge and drain included)\n");
    std::printf("    median %7.1f us   p90 %7.1f us\n", exchange.median_us, exchange.p90_us);
    std::printf("    %.2fx the bare round trip            target: within 1.50x   %s\n\n", ratio,
                ratio <= 1.5 ? "met" : "MISSED");

    // A second emulator that never answers, so the exchange below waits out every reply window.
    Link silent({.silent = true});
    const double cpu_before = ProcessCpuMs();
    const auto wall_start = Clock::now();
    const uint8_t result = SendCommand(silent.session->Link, fcStart, nullptr, 0);
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count();
    const double cpu_ms = ProcessCpuMs() - cpu_before;
    // CPU as a percentage of the wall time, e.g. 15 ms of CPU over a 1500 ms wait is 1%.
    const double share = 100.0 * cpu_ms / wall_ms;
    std::printf("silent device: fcStart waits out three 500 ms windows (result %d)\n", result);
    std::printf("    wall %.0f ms, process CPU %.2f ms = %.2f%% of the wait   target: under 2%%   %s\n", wall_ms,
                cpu_ms, share, share < 2.0 ? "met" : "MISSED");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "link benchmark failed: %s\n", error.what());
    return 1;
  }
}
