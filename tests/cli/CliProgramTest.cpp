// The osdflash-cli program itself, as a script or a bench runs it: output on
// pipes (not a terminal), the exit status, Ctrl-C in the middle of a transfer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "link/Frame.h"
#include "port/UniqueFd.h"
#include "tests/cli/SchemaCheck.h"
#include "tests/support/TempFolder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"

extern char** environ;

namespace osdflash::testing {
namespace {

using Clock = std::chrono::steady_clock;

// osdflash-cli with its standard output and error on pipes; killed if a test
// leaves it running.
class CliProcess {
 public:
  explicit CliProcess(std::vector<std::string> args) {
    args.insert(args.begin(), OSDFLASH_CLI_PROGRAM);
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    out_ = UniqueFd(out[0]);
    err_ = UniqueFd(err[0]);
    UniqueFd out_write(out[1]);
    UniqueFd err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.Get(), STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("cannot start ") + OSDFLASH_CLI_PROGRAM);
    }
  }
  ~CliProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads output until stdout holds needle; false when timeout_ms pass first.
  bool WaitForOutput(const std::string& needle, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.find(needle) == std::string::npos) {
      if (Clock::now() >= deadline || !ReadSome(deadline)) return false;
    }
    return true;
  }

  void Signal(int signal) const { kill(pid_, signal); }

  // Reads until both pipes close, then the exit status; -1 when that takes
  // longer than timeout_ms.
  int Finish(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.Valid() || err_.Valid()) {
      if (Clock::now() >= deadline) return -1;
      ReadSome(deadline);
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string out;
  std::string err;

 private:
  // One poll of both pipes; false when both have closed.
  bool ReadSome(Clock::time_point deadline) {
    std::vector<pollfd> fds;
    if (out_.Valid()) fds.push_back({out_.Get(), POLLIN, 0});
    if (err_.Valid()) fds.push_back({err_.Get(), POLLIN, 0});
    if (fds.empty()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(left, 0))) <= 0) return true;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      UniqueFd& pipe = p.fd == out_.Get() ? out_ : err_;
      std::string& text = p.fd == out_.Get() ? out : err;
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else {
        pipe.Reset();
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
};

constexpr int kRunLimitMs = 20000;

// An emulated transmitter that expects a sample image of image_size bytes, and
// that image in a file.
struct TransmitterAndImage {
  explicit TransmitterAndImage(size_t image_size, emulator::EmulatorOptions options = {})
      : image(SampleFirmware(image_size)), device(Expecting(std::move(options), image)) {
    if (!WriteImageFile(image_file, image)) throw std::runtime_error("no image file");
  }

  static emulator::EmulatorOptions Expecting(emulator::EmulatorOptions options, const std::vector<uint8_t>& image) {
    options.expected_image = image;
    return options;
  }

  std::vector<uint8_t> image;
  emulator::DeviceEmulator device;
  TempFolder folder;
  std::string image_file = (folder.Path() / "fw.bin").string();
};

TEST(CliProgram, FlashesThroughPortWithPlainLines) {
  TransmitterAndImage rig(20000);

  CliProcess cli({"--port", rig.device.SlavePath(), "--image", rig.image_file});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 0) << cli.out << cli.err;
  EXPECT_NE(cli.out.find("Connected  (green lamp)\nProgramming .....  (green lamp)\n"), std::string::npos) << cli.out;
  EXPECT_NE(cli.out.find("[########################################] 100%\nFinished  (green lamp)\n"),
            std::string::npos)
      << cli.out;
  EXPECT_EQ(cli.out.find('\r'), std::string::npos) << "a pipe gets plain lines";
  EXPECT_EQ(cli.err, "");
  const emulator::Verdict verdict = rig.device.Stop();
  EXPECT_TRUE(verdict.Succeeded()) << verdict.Summary();
}

// --json on a pipe: standard output carries nothing but the JSON lines,
// each written whole; the statuses and bar go to standard error.
TEST(CliProgram, JsonLinesOnStandardOutputTextOnStandardError) {
  TransmitterAndImage rig(20000);

  CliProcess cli({"--json", "--port", rig.device.SlavePath(), "--image", rig.image_file});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 0) << cli.err;
  EXPECT_EQ(SchemaComplaints(cli.out), "") << cli.out;
  EXPECT_NE(cli.out.find("\"event\":\"result\",\"port\":\"" + rig.device.SlavePath() +
                         "\",\"usb_path\":null,\"serial\":null,\"status\":\"Finished\",\"exit_code\":0,"),
            std::string::npos)
      << cli.out;
  EXPECT_NE(cli.err.find("Connected  (green lamp)\n"), std::string::npos) << cli.err;
  EXPECT_NE(cli.err.find("Finished  (green lamp)\n"), std::string::npos) << cli.err;
  EXPECT_TRUE(rig.device.Stop().Succeeded());

  CliProcess check({"--check", rig.image_file, "--json", "--quiet"});
  EXPECT_EQ(check.Finish(kRunLimitMs), 0);
  EXPECT_EQ(SchemaComplaints(check.out), "") << check.out;
  EXPECT_NE(check.out.find("\"verdict\":\"accepted\""), std::string::npos) << check.out;
  EXPECT_EQ(check.err, "");
}

TEST(CliProgram, MissingImageIsAFileErrorWithASentence) {
  emulator::DeviceEmulator device;
  TempFolder folder;
  const std::string image_file = (folder.Path() / "fw.bin").string();
  CliProcess cli({"--port", device.SlavePath(), "--image", image_file});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 4);
  EXPECT_EQ(cli.out, "File Error  (red lamp)\n");
  EXPECT_EQ(cli.err, image_file + " not found.\n");
}

TEST(CliProgram, UsageErrorVersionAndHelp) {
  CliProcess wrong({"--speed", "115200"});
  EXPECT_EQ(wrong.Finish(kRunLimitMs), 2);
  EXPECT_EQ(wrong.err, "osdflash-cli: unknown option '--speed'\nTry 'osdflash-cli --help' for more.\n");
  CliProcess version({"--version"});
  EXPECT_EQ(version.Finish(kRunLimitMs), 0);
  EXPECT_EQ(version.out, "osdflash-cli 1.3\n");
  CliProcess help({"--help"});
  EXPECT_EQ(help.Finish(kRunLimitMs), 0);
  EXPECT_NE(help.out.find("Exit status:\n  0\t"), std::string::npos) << help.out;
}

// Ctrl-C stops the update as closing the window does: at its next step, the
// port released, nothing more sent. The transmitter waits after its fifth
// block until the end, so that is where the signal finds the update.
TEST(CliProgram, InterruptStopsTheTransferAndReleasesThePort) {
  constexpr int kBlocksBeforeTheSignal = 5;
  emulator::EmulatorOptions options;
  options.hold_after_blocks = kBlocksBeforeTheSignal;
  TransmitterAndImage rig(100000, options);

  CliProcess cli({"--port", rig.device.SlavePath(), "--image", rig.image_file});
  ASSERT_TRUE(rig.device.WaitUntilHolding(std::chrono::milliseconds(kRunLimitMs)))
      << rig.device.CurrentVerdict().Summary();
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Finish(kRunLimitMs), 130) << cli.out << cli.err;
  EXPECT_EQ(cli.err,
            "Interrupted: the update was stopped and the port released. The transmitter holds part of the image: "
            "flash it again.\n");
  const emulator::Verdict verdict = rig.device.Stop();
  EXPECT_EQ(verdict.data_frames, kBlocksBeforeTheSignal) << verdict.Summary();
  EXPECT_FALSE(verdict.done_sent);
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

}  // namespace
}  // namespace osdflash::testing
