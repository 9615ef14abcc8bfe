// Many whole updates against a transmitter with randomly chosen faults on the
// line and in its behaviour (hang-ups anywhere, a device that stops reading,
// late acknowledgements among them), several at once, each a session of its
// own and each on a clock that keeps pace with its device; and on some runs
// a fault at the desk: a reader of the program's output that pauses, a lock
// file or another program holding the port (in a lock folder and a /proc of
// the run's own), or the port still closing after
// an earlier transfer. What must hold in every run: "Finished" only when the
// device received exactly the image; otherwise a failure picture with the red
// lamp; every request served is acknowledged before its data; the host never
// misbehaves; no run crashes or hangs. A run whose faults the protocol rides
// out (emulator::Survivable) must end in "Finished" with the whole image; an
// image with no data in "File Error" once the device has answered; and a
// port held or still closing is never written to, the run ending in
// "Connection Fail" with the port refused as busy.
//   CTest runs it with a fixed seed (OSDFLASH_SOAK_SEED); run by hand it
//   seeds itself from the clock. OSDFLASH_SOAK_SEED=N replays a soak; each
//   failing run prints its faults as osdflash-emulator arguments, and the
//   fault at the desk. OSDFLASH_SOAK_RUNS=N runs N updates instead of 300,
//   OSDFLASH_SOAK_AT_ONCE=N N at a time instead of 12 (the runs mostly wait
//   on their devices, so a long soak on an idle machine can take more).
//   Runs that once failed are replayed by their seeds in a table of their own.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/Frame.h"
#include "port/DeviceCalls.h"
#include "tests/support/LockFile.h"
#include "tests/support/StuckCloseWaitPeer.h"
#include "tests/update/UpdateRig.h"
#include "tools/emulator/EmulatorOptions.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/OutputQueue.h"

namespace osdflash::testing {
namespace {

constexpr int kRuns = 300;
constexpr int kRunsAtOnce = 12;
constexpr size_t kSmallImage = 6000;
constexpr size_t kLargestImage = 100000;
constexpr int kLargeImageEvery = 8;  // one run in so many may send a large image
// Blocks that may take longer to program (spread included) keep the image
// small, so that a run stays within seconds.
constexpr int kSlowBlockMs = 500;

// A fault at the desk rather than on the line.
enum class Desk {
  None,
  PausedReader,  // whoever reads the program's output stops reading for a while, now and then
  LockFile,      // a live program's UUCP lock file names the port
  Holder,        // another program has the port open
  StillClosing,  // an earlier transfer's close still waits for output the transmitter did not take
};

const char* DeskText(Desk desk) {
  switch (desk) {
    case Desk::None: return "none";
    case Desk::PausedReader: return "a paused reader of the output";
    case Desk::LockFile: return "a lock file on the port";
    case Desk::Holder: return "another program holding the port";
    case Desk::StillClosing: return "the port still closing";
  }
  return "?";
}

bool RefusesThePort(Desk desk) { return desk == Desk::LockFile || desk == Desk::Holder || desk == Desk::StillClosing; }

// Drawn from a generator of its own, so that a seed keeps the transmitter's
// faults and image it had before desk faults were drawn.
Desk DrawDesk(uint64_t seed) {
  std::mt19937_64 desk(seed ^ 0x6465736b6661756cULL);
  switch (desk() % 32) {
    case 0:
    case 1:
    case 2:
    case 3: return Desk::PausedReader;
    case 4: return Desk::LockFile;
    case 5: return Desk::Holder;
    case 6: return Desk::StillClosing;
    default: return Desk::None;
  }
}

uint64_t SoakSeed() {
  if (const char* text = std::getenv("OSDFLASH_SOAK_SEED")) return std::strtoull(text, nullptr, 10);
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

int SoakRuns() {
  const char* text = std::getenv("OSDFLASH_SOAK_RUNS");
  const int runs = text ? std::atoi(text) : 0;
  return runs > 0 ? runs : kRuns;
}

int SoakRunsAtOnce() {
  const char* text = std::getenv("OSDFLASH_SOAK_AT_ONCE");
  const int at_once = text ? std::atoi(text) : 0;
  return at_once > 0 ? at_once : kRunsAtOnce;
}

// How the runs ended.
struct Tally {
  std::atomic<int> finished{0};
  std::atomic<int> finished_without_the_image{0};
  std::atomic<int> survivable{0};
  std::atomic<int> survivable_not_finished{0};
  std::atomic<int> without_data{0};
  std::atomic<int> refused{0};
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

// Whether the device's answer to the probe reaches the host whole, whatever
// else goes wrong later.
bool ProbeAnswerArrives(const emulator::EmulatorOptions& o) {
  return !o.silent && o.ignored_commands.count(fcProbe) == 0 && o.wrong_echo_answers == 0 && !o.garbled.Matches(0) &&
         o.hang_up_at_frame != 0 && o.stop_reading_after_frames != 0;
}

std::string StatusLine(const HeadlessWindow& window) {
  return "status " + std::to_string(window.ShownStatus()) + (window.IsVisible(Indicator::RedLedImage) ? " red" : "") +
         (window.IsVisible(Indicator::GreenLedImage) ? " green" : "") + "\n";
}

// The program's output as the command-line flasher hands it on: every change
// of the window goes into an output queue as a line, and the reader stops
// taking lines for a while, now and then. The update must not wait for it,
// and the reader gets every line in the end.
class PausedReader {
 public:
  PausedReader(HeadlessWindow& window, uint64_t seed)
      : window_(window), pauses_(seed), output_({[this](std::string_view text) { return Take(text); }}, kCapacity) {
    window_.OnChange = [this] { output_.Put(0, StatusLine(window_)); };
  }

  // Once the update has ended: the last line the reader took.
  std::string LastLineRead() {
    window_.OnChange = nullptr;
    EXPECT_TRUE(output_.Drain(OutputQueue::kNoLimit));
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  static constexpr int kTakenBetweenPauses = 8;
  static constexpr size_t kCapacity = 256;

  bool Take(std::string_view text) {
    if (taken_++ % kTakenBetweenPauses == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(pauses_)));
    }
    const std::lock_guard lock(mutex_);
    last_.assign(text);
    return true;
  }

  HeadlessWindow& window_;
  std::mt19937_64 pauses_;
  int taken_ = 0;
  std::mutex mutex_;
  std::string last_;
  OutputQueue output_;  // last: its end drains into what comes before
};

// The port at the desk before the click.
class DeskSetUp {
 public:
  DeskSetUp(Desk desk, uint64_t seed, UpdateRig& rig) {
    // Where the run looks for other programs on its port: a lock folder and
    // a /proc of its own. No run spawns a process to hold its port: until it
    // execs, a child holds every descriptor of the soak, the other runs'
    // ports (and their locks) among them.
    const std::filesystem::path lock_dir = rig.folder.Path() / "lock";
    const std::filesystem::path proc = rig.folder.Path() / "proc";
    std::filesystem::create_directories(lock_dir);
    std::filesystem::create_directories(proc);
    HolderSources sources;
    sources.proc_root = proc.string();
    sources.lock_dirs = {lock_dir.string()};
    rig.kit.SetHolderSources(sources);
    const std::string port = rig.device.SlavePath();
    switch (desk) {
      case Desk::None: break;
      case Desk::PausedReader: reader_.emplace(rig.window, seed); break;
      case Desk::LockFile:
        // init always runs: the lock is never stale.
        WriteLockFile(lock_dir / ("LCK.." + std::filesystem::path(port).filename().string()), 1);
        break;
      case Desk::Holder: {
        // A terminal program with the port open, as /proc shows it.
        const std::filesystem::path holder = proc / "4242";
        std::filesystem::create_directories(holder / "fd");
        std::filesystem::create_symlink(port, holder / "fd" / "3");
        std::ofstream(holder / "comm") << "screen\n";
        break;
      }
      case Desk::StillClosing:
        // An earlier transfer on the same port whose output the transmitter
        // stopped taking: its close is left to the driver's closing wait.
        closing_ = std::make_unique<StuckCloseWaitPeer>(kClosingWaitS);
        rig.kit.SetDeviceCalls(closing_->Calls());
        rig.kit.SetDeviceOpener(closing_->Opener());
        EXPECT_EQ(rig.kit.sio_open(UpdateRig::kPort), PortResult::Ok);
        EXPECT_EQ(rig.kit.sio_close(UpdateRig::kPort), PortResult::SystemFailure) << "the close was not left aside";
        rig.kit.SetDeviceOpener({});
        rig.kit.SetDeviceCalls(SystemDeviceCalls());
        break;
    }
  }

  PausedReader* Reader() { return reader_ ? &*reader_ : nullptr; }

 private:
  // Longer than any run, so that the close still runs when the update opens the port.
  static constexpr int kClosingWaitS = 60;

  std::optional<PausedReader> reader_;
  std::unique_ptr<StuckCloseWaitPeer> closing_;
};

void SoakRun(uint64_t seed, Desk desk, Tally& tally) {
  emulator::EmulatorOptions faults = emulator::RandomFaults(seed);
  // A device that reports completion before it has received the image (before
  // any request, or right behind its last one, which the line may spoil)
  // leaves the host nothing to check: that is the device's lie, not a fault
  // to ride out.
  faults.done_before_requests = false;
  faults.done_behind_last_request = false;
  std::mt19937_64 sizes(seed);
  const bool large = sizes() % kLargeImageEvery == 0 && faults.program_ms + faults.program_spread_ms < kSlowBlockMs;
  const size_t image_size = sizes() % ((large ? kLargestImage : kSmallImage) + 1);
  faults.expected_image = SampleFirmware(image_size, static_cast<uint32_t>(seed));
  const bool refused = RefusesThePort(desk);
  const bool survivable = emulator::Survivable(faults) && !refused;
  SCOPED_TRACE("run seed " + std::to_string(seed) + ", " + std::to_string(image_size) + "-byte image" +
               (survivable ? ", faults the protocol rides out: " : ": ") + Replay(faults) + "; at the desk, " +
               DeskText(desk));

  UpdateRig rig(*faults.expected_image, faults);
  DeskSetUp desk_set_up(desk, seed, rig);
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
  if (PausedReader* reader = desk_set_up.Reader()) {
    EXPECT_EQ(reader->LastLineRead(), StatusLine(rig.window));
  }

  if (refused) {
    ++tally.refused;
    EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::ConnectionFailImage));
    EXPECT_EQ(rig.kit.Report(UpdateRig::kPort).open_error, EBUSY);
    EXPECT_TRUE(rig.HostFramesWritten().empty()) << "the host wrote to a port it should have left alone";
    EXPECT_TRUE(rig.device.HostFrames().empty()) << verdict.Summary();
  } else if (verdict.ending == emulator::Ending::HungUp && !finished) {
    // A transmitter that leaves USB ends the run at the host's next look at
    // the port: the kit has seen the hang-up, and a start, size or transfer
    // under way ends with it as the cause, not by reply windows or the
    // watchdog.
    EXPECT_TRUE(rig.kit.Report(UpdateRig::kPort).hung_up) << "the hang-up went unseen";
    if (!rig.window.IsVisible(Indicator::ConnectionFailImage)) {
      EXPECT_EQ(rig.session->Cause, FailureCause::HungUp) << "ended showing status " << rig.window.ShownStatus();
    }
  }
  if (image_size == 0 && !refused) {
    // Refused once read, after the probe: nothing of the update is sent.
    ++tally.without_data;
    EXPECT_TRUE(rig.device.HostFrames(fcStart).empty());
    if (rig.session->DeviceConnected || ProbeAnswerArrives(faults)) {
      EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::FileErrorImage));
    } else {
      EXPECT_EQ(rig.window.ShownStatus(), static_cast<int>(Indicator::ConnectionFailImage));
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

void PrintTally(int runs, const Tally& tally) {
  std::printf(
      "%d runs: %d finished, %d of them without the whole image; %d with faults the protocol rides out, %d of them "
      "not finished; %d with an image of no data; %d refused at a port held or still closing\n",
      runs, tally.finished.load(), tally.finished_without_the_image.load(), tally.survivable.load(),
      tally.survivable_not_finished.load(), tally.without_data.load(), tally.refused.load());
  std::fflush(stdout);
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
  const int at_once = SoakRunsAtOnce();
  for (int i = 0; i < at_once; ++i) {
    runners.emplace_back([&] {
      for (int run = next++; run < runs; run = next++) {
        const uint64_t run_seed = seed + static_cast<uint64_t>(run);
        SoakRun(run_seed, DrawDesk(run_seed), tally);
      }
    });
  }
  for (auto& runner : runners) runner.join();
  PrintTally(runs, tally);
  EXPECT_EQ(tally.finished_without_the_image, 0);
  EXPECT_EQ(tally.survivable_not_finished, 0);
  if (runs >= kRuns) {
    EXPECT_GT(tally.survivable, 0) << "no run had faults to ride out: the soak proved nothing of them";
  }
}

struct ReplayedRun {
  const char* label;
  uint64_t seed;
  Desk desk;
};

void PrintTo(const ReplayedRun& run, std::ostream* out) { *out << run.label; }

class FaultSoakReplay : public ::testing::TestWithParam<ReplayedRun> {};

// Runs of earlier soaks that failed, each replayed by its seed with the same
// checks.
TEST_P(FaultSoakReplay, HoldsAsInTheSoak) {
  Tally tally;
  SoakRun(GetParam().seed, GetParam().desk, tally);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Seeds, FaultSoakReplay,
    ::testing::Values(
        // An image of no data against a healthy device: "File Error".
        ReplayedRun{"EmptyImage", 5281179131855, Desk::None},
        // The transmitter hangs up in place of its answer to the probe, and
        // reads nothing more.
        ReplayedRun{"HangUpForTheProbeAnswer", 5281179140272, Desk::None},
        ReplayedRun{"HangUpForTheProbeAnswerWithRequestsJoined", 5281179156168, Desk::None},
        ReplayedRun{"HangUpForTheProbeAnswerAfterShortStrays", 5281179200402, Desk::None},
        // Answers in pieces, a stray frame before some of them.
        ReplayedRun{"SplitAnswersAmongStrayAcks", 5281179169542, Desk::None},
        ReplayedRun{"StrayAckBeforeASplitAnswerOnTheLastAttempt", 5281179214990, Desk::None},
        ReplayedRun{"SpoiledStraysBeforeTheSplitSizeAnswer", 5281179218246, Desk::None},
        ReplayedRun{"SpoiledStraysBeforeSplitAnswersThenAHangUp", 5281179154581, Desk::None},
        // Small requests and blocks that take up to 806 ms to program, which
        // once drew a 71006-byte image: a minute's transfer, past the run's limit.
        ReplayedRun{"SlowlyProgrammedBlocksOfAnImageKeptSmall", 5843117312207, Desk::None},
        // The same runs at a desk that gets in the way.
        ReplayedRun{"EmptyImageOnAPortStillClosing", 5281179131855, Desk::StillClosing},
        ReplayedRun{"SplitAnswersUnderAPausedReader", 5281179169542, Desk::PausedReader},
        ReplayedRun{"SplitAnswersOnALockedPort", 5281179169542, Desk::LockFile},
        ReplayedRun{"SplitAnswersOnAHeldPort", 5281179169542, Desk::Holder}),
    [](const auto& info) { return std::string(info.param.label); });
// clang-format on

}  // namespace
}  // namespace osdflash::testing
