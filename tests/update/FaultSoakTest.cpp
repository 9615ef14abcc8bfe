// Many whole updates against a transmitter with randomly chosen faults on the
// line and in its behaviour (hang-ups anywhere, a device that stops reading,
// late acknowledgements among them), several at once, each a session of its
// own and each on a clock that keeps pace with its device. What must hold in
// every run: "Finished" only when the device received exactly the image;
// otherwise a failure picture with the red lamp; every request served is
// acknowledged before its data; the host never misbehaves; no run crashes or
// hangs. And a run whose faults the protocol rides out (emulator::Survivable)
// must end in "Finished" with the whole image.
//   CTest runs it with a fixed seed (OSDFLASH_SOAK_SEED); run by hand it
//   seeds itself from the clock. OSDFLASH_SOAK_SEED=N replays a soak; each
//   failing run prints its faults as osdflash-emulator arguments.
//   OSDFLASH_SOAK_RUNS=N runs N updates instead of 300.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/update/UpdateRig.h"
#include "tools/emulator/EmulatorOptions.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

constexpr int kRuns = 300;
constexpr int kRunsAtOnce = 12;
constexpr size_t kSmallImage = 6000;
constexpr size_t kLargestImage = 100000;
constexpr int kLargeImageEvery = 8;  // one run in so many may send a large image
// Blocks that take longer to program keep the image small, so that a run
// stays within seconds.
constexpr int kSlowBlockMs = 500;

uint64_t SoakSeed() {
  if (const char* text = std::getenv("OSDFLASH_SOAK_SEED")) return std::strtoull(text, nullptr, 10);
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

int SoakRuns() {
  const char* text = std::getenv("OSDFLASH_SOAK_RUNS");
  const int runs = text ? std::atoi(text) : 0;
  return runs > 0 ? runs : kRuns;
}

// How the runs ended.
struct Tally {
  std::atomic<int> finished{0};
  std::atomic<int> finished_without_the_image{0};
  std::atomic<int> survivable{0};
  std::atomic<int> survivable_not_finished{0};
};

std::string Replay(const emulator::EmulatorOptions& options) {
  std::string line = "osdflash-emulator";
  for (const std::string& argument : emulator::FaultArguments(options)) line += " " + argument;
  return line;
}

bool ShowsAFailure(const HeadlessWindow& window) {
  const int shown = window.ShownStatus();
  const bool failure_picture = shown >= 0 && shown != static_cast<int>(Indicator::FinishedImage) &&
                               shown != static_cast<int>(Indicator::ConnectedImage) &&
                               shown != static_cast<int>(Indicator::ProgrammingImage);
  return failure_picture && window.IsVisible(Indicator::RedLedImage) && !window.IsVisible(Indicator::GreenLedImage);
}

void SoakRun(uint64_t seed, Tally& tally) {
  emulator::EmulatorOptions faults = emulator::RandomFaults(seed);
  // A device that reports completion before it has received the image (before
  // any request, or right behind its last one, which the line may spoil)
  // leaves the host nothing to check: that is the device's lie, not a fault
  // to ride out.
  faults.done_before_requests = false;
  faults.done_behind_last_request = false;
  std::mt19937_64 sizes(seed);
  const bool large = sizes() % kLargeImageEvery == 0 && faults.program_ms < kSlowBlockMs;
  const size_t image_size = sizes() % ((large ? kLargestImage : kSmallImage) + 1);
  faults.expected_image = SampleFirmware(image_size, static_cast<uint32_t>(seed));
  const bool survivable = emulator::Survivable(faults);
  SCOPED_TRACE("run seed " + std::to_string(seed) + ", " + std::to_string(image_size) + "-byte image" +
               (survivable ? ", faults the protocol rides out: " : ": ") + Replay(faults));

  UpdateRig rig(*faults.expected_image, faults);
  const emulator::Verdict verdict = rig.Run();

  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
  EXPECT_EQ(AckThenDataFault(rig.HostFramesWritten()), "");
  const bool finished = rig.window.IsVisible(Indicator::FinishedImage);
  if (finished) {
    ++tally.finished;
    if (!verdict.image_intact || !verdict.done_sent) ++tally.finished_without_the_image;
    EXPECT_TRUE(verdict.image_intact) << "Finished without the whole image: " << verdict.Summary();
    EXPECT_TRUE(verdict.done_sent);
  } else {
    EXPECT_TRUE(ShowsAFailure(rig.window)) << "ended showing status " << rig.window.ShownStatus();
  }
  // A transmitter that leaves USB ends the run at the host's next look at the
  // port: the kit has seen the hang-up, and a start, size or transfer under
  // way ends with it as the cause, not by reply windows or the watchdog.
  if (verdict.ending == emulator::Ending::HungUp && !finished) {
    EXPECT_TRUE(rig.kit.Report(UpdateRig::kPort).hung_up) << "the hang-up went unseen";
    if (!rig.window.IsVisible(Indicator::ConnectionFailImage)) {
      EXPECT_EQ(rig.session->Cause, FailureCause::HungUp) << "ended showing status " << rig.window.ShownStatus();
    }
  }
  if (survivable) {
    ++tally.survivable;
    if (!finished || !rig.Flashed(verdict)) ++tally.survivable_not_finished;
    EXPECT_TRUE(finished) << "ended showing status " << rig.window.ShownStatus() << "; " << verdict.Summary();
    EXPECT_TRUE(rig.Flashed(verdict)) << verdict.Summary();
  }
  EXPECT_FALSE(rig.window.TimerEnabled());
}

TEST(FaultSoak, FinishedOnlyWithTheWholeImageAndWheneverTheFaultsAllowIt) {
  const uint64_t seed = SoakSeed();
  std::printf("soak seed %llu (replay with OSDFLASH_SOAK_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  const int runs = SoakRuns();
  std::atomic<int> next{0};
  Tally tally;
  std::vector<std::thread> runners;
  for (int i = 0; i < kRunsAtOnce; ++i) {
    runners.emplace_back([&] {
      for (int run = next++; run < runs; run = next++) SoakRun(seed + static_cast<uint64_t>(run), tally);
    });
  }
  for (auto& runner : runners) runner.join();
  std::printf(
      "%d runs: %d finished, %d of them without the whole image; %d with faults the protocol rides out, %d "
      "of them not finished\n",
      runs, tally.finished.load(), tally.finished_without_the_image.load(), tally.survivable.load(),
      tally.survivable_not_finished.load());
  EXPECT_EQ(tally.finished_without_the_image, 0);
  EXPECT_EQ(tally.survivable_not_finished, 0);
  if (runs >= kRuns) {
    EXPECT_GT(tally.survivable, 0) << "no run had faults to ride out: the soak proved nothing of them";
  }
}

}  // namespace
}  // namespace osdflash::testing
