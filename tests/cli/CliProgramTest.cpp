// The osdflash-cli program itself, as a script or a bench runs it: output on
// pipes (not a terminal), the exit status, Ctrl-C in the middle of a transfer,
// a shell loop around it, standard descriptors closed, a reader that pauses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/Frame.h"
#include "port/UniqueFd.h"
#include "tests/cli/SchemaCheck.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TimeLimit.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"

extern char** environ;

namespace osdflash::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How the program is started besides its arguments.
struct Start {
  // With SIGHUP ignored, as nohup starts a program.
  bool hangup_ignored = false;
  // Standard output's pipe holds this many bytes (F_SETPIPE_SZ); 0: the default.
  int out_pipe_bytes = 0;
  // Started with standard input, output and error closed (<&- >&- 2>&-).
  bool standard_descriptors_closed = false;
  // What runs: osdflash-cli with the arguments, or a shell that runs the
  // arguments as its script (args[0]; the others are $0, $1, ...).
  bool shell = false;
  // In a process group of its own, as a shell's foreground job is: a
  // terminal's Ctrl-C goes to the whole group (SignalGroup).
  bool own_process_group = false;
};

// osdflash-cli with its standard output and error on pipes; killed if a test
// leaves it running.
class CliProcess {
 public:
  explicit CliProcess(std::vector<std::string> args, Start start = {}) {
    const std::vector<std::string> program =
        start.shell ? std::vector<std::string>{"/bin/bash", "-c"} : std::vector<std::string>{OSDFLASH_CLI_PROGRAM};
    args.insert(args.begin(), program.begin(), program.end());
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (start.out_pipe_bytes > 0 && fcntl(out[1], F_SETPIPE_SZ, start.out_pipe_bytes) < 0) {
      throw std::runtime_error("F_SETPIPE_SZ");
    }
    out_ = UniqueFd(out[0]);
    err_ = UniqueFd(err[0]);
    UniqueFd out_write(out[1]);
    UniqueFd err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (start.standard_descriptors_closed) {
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addclose(&actions, fd);
      // Nothing comes: the pipes are closed for the reader at once.
      out_.Reset();
      err_.Reset();
    } else {
      posix_spawn_file_actions_adddup2(&actions, out_write.Get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err_write.Get(), STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The stop signals as a terminal's foreground job has them, whatever
    // this test was started with; an ignored SIGHUP stays ignored across
    // exec, which is what nohup relies on.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    if (!start.hangup_ignored) sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (start.own_process_group) {
      posix_spawnattr_setpgroup(&attributes, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    if (start.hangup_ignored) sigaction(SIGHUP, &ignore, &before);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    if (start.hangup_ignored) sigaction(SIGHUP, &before, nullptr);
    posix_spawnattr_destroy(&attributes);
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
  // To every process of its group (see Start::own_process_group).
  void SignalGroup(int signal) const { kill(-pid_, signal); }
  pid_t Pid() const { return pid_; }
  // After Finish: the signal that ended the process, 0 when it exited.
  int EndedBy() const { return ended_by_; }

  // Leaves the pipes unread until one of the program's threads has sat in a
  // write(2) for a while: its output is full. False when that does not
  // happen within timeout_ms.
  bool WaitUntilWritingIsHeld(int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int seen = 0;
    while (Clock::now() < deadline) {
      seen = InWrite() ? seen + 1 : 0;
      if (seen == 10) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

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
    ended_by_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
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

  // Whether a thread of the program is in write(2) now, as /proc shows it.
  bool InWrite() const {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream syscall(task.path() / "syscall");
      long number = -1;
      if (syscall >> number && number == SYS_write) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int ended_by_ = 0;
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
  EXPECT_NE(cli.out.find("Connected  (green lamp)\nImage: "), std::string::npos) << cli.out;
  EXPECT_NE(cli.out.find("\nKeep the cable in.\nProgramming .....  (green lamp)\n"), std::string::npos) << cli.out;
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

// The image as a bare argument; before the transfer what is flashed where,
// after it the bytes and the time; a value option given twice is warned of.
TEST(CliProgram, BareFileSaysWhatIsFlashedWhereAndHowItEnded) {
  TransmitterAndImage rig(20000);

  CliProcess cli({rig.image_file, "--port", "/dev/null", "--port", rig.device.SlavePath()});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 0) << cli.out << cli.err;
  EXPECT_EQ(cli.err,
            "osdflash-cli: warning: --port is given 2 times: the last one counts (" + rig.device.SlavePath() + ")\n");
  const std::regex before("Connected  \\(green lamp\\)\nImage: " + rig.image_file +
                          ", 20000 data bytes, SHA-256 [0-9a-f]{12}\nTransmitter: " + rig.device.SlavePath() +
                          "\nKeep the cable in.\nProgramming \\.\\.\\.\\.\\.  \\(green lamp\\)\n");
  EXPECT_TRUE(std::regex_search(cli.out, before)) << cli.out;
  EXPECT_TRUE(std::regex_search(cli.out,
                                std::regex("Finished  \\(green lamp\\)\nFinished: 20000 bytes in [0-9]+\\.[0-9] s\n$")))
      << cli.out;
  EXPECT_TRUE(rig.device.Stop().Succeeded());

  // Quiet: still nothing but failures.
  TransmitterAndImage quiet(5000);
  CliProcess silent({quiet.image_file, "--port", quiet.device.SlavePath(), "--quiet"});
  EXPECT_EQ(silent.Finish(kRunLimitMs), 0) << silent.err;
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");

  // A word that is no file touches no port and gets a hint.
  CliProcess port_word({"ttyACM0"});
  EXPECT_EQ(port_word.Finish(kRunLimitMs), 2);
  EXPECT_EQ(port_word.err,
            "osdflash-cli: 'ttyACM0' is not a file. To name the transmitter's port: --port ttyACM0\nTry 'osdflash-cli "
            "--help' for more.\n");
}

// -v: each exchange's attempts and the reply windows that ran out; -vv: the
// frames as the trace writes them.
TEST(CliProgram, VerboseShowsTheExchangesThenTheFrames) {
  for (const int level : {1, 2}) {
    SCOPED_TRACE(level);
    emulator::EmulatorOptions options;
    options.ignored_commands = {fcImageSize};
    TransmitterAndImage rig(5000, options);
    CliProcess cli({level == 1 ? "-v" : "-vv", "--port", rig.device.SlavePath(), rig.image_file});
    EXPECT_EQ(cli.Finish(kRunLimitMs), 6) << cli.out << cli.err;
    const std::string port = " " + rig.device.SlavePath() + " ";
    EXPECT_NE(cli.out.find(port + ". fcProbe attempt 1 of "), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find(port + ". fcImageSize attempt 2 of "), std::string::npos) << cli.out;
    EXPECT_NE(cli.out.find(port + ". fcImageSize reply window of "), std::string::npos) << cli.out;
    EXPECT_EQ(cli.out.find(port + "> fcStart len=7 sum=ok\n") != std::string::npos, level == 2) << cli.out;
    EXPECT_EQ(cli.out.find(port + "< fcDeviceAck len=") != std::string::npos, level == 2) << cli.out;
    EXPECT_NE(cli.out.find("Commu. Fail  (red lamp)\n(\"Commu. Fail\": communication failed"), std::string::npos)
        << cli.out;
  }
}

// Silence past the watchdog's 2 s while the transfer goes on reads as a wait,
// never as a "Programming Fail" that "Finished" follows; JSON keeps the
// window's status and says the update goes on.
TEST(CliProgram, TheWatchdogIsAWaitWhileTheTransferGoesOn) {
  emulator::EmulatorOptions options;
  options.stall_after_blocks = 2;
  // Long enough for a tick of the watchdog to find nothing acknowledged since
  // the one before, whatever their phase; far below the give-up time.
  options.stall_ms = 5000;
  TransmitterAndImage rig(20000, options);

  CliProcess cli({"--json", "--port", rig.device.SlavePath(), rig.image_file});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 0) << cli.err;
  EXPECT_NE(cli.err.find("\nNo answer for 2 s: waiting; keep the cable in."), std::string::npos) << cli.err;
  EXPECT_NE(cli.err.find("The transmitter goes on: transfer resumed.\n"), std::string::npos) << cli.err;
  EXPECT_EQ(cli.err.find("Programming Fail  ("), std::string::npos) << cli.err;
  EXPECT_NE(cli.err.find("Finished  (green lamp)\n"), std::string::npos) << cli.err;
  EXPECT_EQ(SchemaComplaints(cli.out), "") << cli.out;
  EXPECT_NE(cli.out.find("\"status\":\"Programming Fail\",\"lamp\":\"red\",\"goes_on\":true}"), std::string::npos)
      << cli.out;
  EXPECT_TRUE(rig.device.Stop().Succeeded());
}

// The advice and the result count the blocks the transmitter acknowledged,
// beside those sent.
TEST(CliProgram, CountsBlocksAcknowledgedBesideBlocksSent) {
  emulator::EmulatorOptions options;
  options.acknowledge_blocks = 2;
  TransmitterAndImage rig(20000, options);

  CliProcess cli({"--json", "--quiet", "--port", rig.device.SlavePath(), rig.image_file});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 7) << cli.err;
  EXPECT_EQ(SchemaComplaints(cli.out), "") << cli.out;
  EXPECT_NE(cli.out.find("\"blocks_sent\":3,\"blocks_acked\":2,\"block_total\":10"), std::string::npos) << cli.out;
  EXPECT_NE(cli.err.find("stopped acknowledging the image: 2 of 10 blocks acknowledged (3 sent)"), std::string::npos)
      << cli.err;
}

// Not firmware: refused before the transmitter is told to start.
TEST(CliProgram, AFileThatHoldsNoFirmwareIsAFileError) {
  emulator::DeviceEmulator device;
  TempFolder folder;
  const std::string empty = (folder.Path() / "empty.bin").string();
  std::ofstream(empty, std::ios::binary);
  CliProcess cli({"--port", device.SlavePath(), empty});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 4);
  EXPECT_EQ(cli.out, "File Error  (red lamp)\n");
  EXPECT_EQ(cli.err,
            empty + " (0 bytes) was refused: it is empty (0 bytes): it holds no firmware. Get the image file again.\n");
  EXPECT_FALSE(device.Stop().size_announced);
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

// One of the masks /proc shows for a process ("SigIgn", "SigCgt"): whether
// signal is in it.
bool InSignalMask(pid_t pid, const std::string& mask, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(mask + ":")) continue;
    const unsigned long long bits = std::stoull(line.substr(mask.size() + 1), nullptr, 16);
    return ((bits >> (signal - 1)) & 1) != 0;
  }
  return false;
}

struct SignalCase {
  const char* label;
  int signal;
  bool hangup_ignored;  // started as nohup starts it
  int status;           // 0: the signal changed nothing and the flash finished
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.label; }

class CliSignals : public ::testing::TestWithParam<SignalCase> {};

// A signal in the middle of the transfer: SIGINT, SIGTERM and SIGHUP stop the
// update, and once its last lines are out the program ends by that signal
// (the shell's 128 plus the signal's number), with JSON that says so; a
// SIGHUP the program was started with ignored (nohup over ssh, then logging
// out) leaves the flash running to its end.
TEST_P(CliSignals, MidTransfer) {
  const SignalCase& c = GetParam();
  emulator::EmulatorOptions options;
  options.hold_after_blocks = 5;
  TransmitterAndImage rig(100000, options);

  CliProcess cli({"--json", "--port", rig.device.SlavePath(), "--image", rig.image_file}, {c.hangup_ignored});
  ASSERT_TRUE(rig.device.WaitUntilHolding(std::chrono::milliseconds(kRunLimitMs)))
      << rig.device.CurrentVerdict().Summary();
  EXPECT_EQ(InSignalMask(cli.Pid(), "SigIgn", SIGHUP), c.hangup_ignored);
  EXPECT_NE(InSignalMask(cli.Pid(), "SigCgt", SIGHUP), c.hangup_ignored);
  cli.Signal(c.signal);
  if (c.status == 0) {
    // Time for a handler, had one been installed, to stop the update first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.device.Release();
  }
  EXPECT_EQ(cli.Finish(kRunLimitMs), c.status) << cli.out << cli.err;
  EXPECT_EQ(cli.EndedBy(), c.status == 0 ? 0 : c.signal) << "not ended by the signal, but by exit(" << c.status << ")";
  EXPECT_EQ(SchemaComplaints(cli.out), "") << cli.out;
  const std::string result = cli.out.substr(cli.out.rfind("{\"time\""));
  EXPECT_NE(result.find("\"event\":\"result\""), std::string::npos) << cli.out;
  EXPECT_NE(result.find("\"exit_code\":" + std::to_string(c.status) + ","), std::string::npos) << result;
  const emulator::Verdict verdict = rig.device.Stop();
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
  EXPECT_EQ(verdict.Succeeded(), c.status == 0) << verdict.Summary();
}

INSTANTIATE_TEST_SUITE_P(Table, CliSignals,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, false, 130},
                                           SignalCase{"Terminate", SIGTERM, false, 143},
                                           SignalCase{"HangUp", SIGHUP, false, 129},
                                           SignalCase{"HangUpIgnoredByNohup", SIGHUP, true, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// Standard output a pipe that nobody reads for 10 s in the middle of the
// transfer (a reader that pauses, Ctrl-S, a stalled ssh link). The transfer
// goes on as if it were read: the transmitter, which gives up after 3 s
// without data, never has to, and the watchdog never trips. Once the pipe is
// read again, every line arrives, the result last.
TEST(CliProgram, AnUnreadOutputDoesNotHoldTheTransfer) {
  emulator::EmulatorOptions options;
  options.give_up_ms = 3000;
  options.program_ms = 10;
  TransmitterAndImage rig(100000, options);

  CliProcess cli({"--json", "--quiet", "--port", rig.device.SlavePath(), "--image", rig.image_file},
                 {.out_pipe_bytes = 4096});
  ASSERT_TRUE(rig.device.WaitForHostFrames(fcData, 1, std::chrono::milliseconds(kRunLimitMs)));
  const auto unread_until = Clock::now() + std::chrono::seconds(10);
  EXPECT_TRUE(cli.WaitUntilWritingIsHeld(kRunLimitMs)) << "the output never filled";
  const bool ended =
      rig.device.WaitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(unread_until - Clock::now()));
  const emulator::Verdict unread = rig.device.CurrentVerdict();
  std::this_thread::sleep_until(unread_until);
  EXPECT_TRUE(ended && unread.Succeeded()) << "while the output was held: " << unread.Summary();

  EXPECT_EQ(cli.Finish(kRunLimitMs), 0) << cli.out << cli.err;
  EXPECT_EQ(SchemaComplaints(cli.out), "") << cli.out;
  EXPECT_EQ(cli.out.find("Programming Fail"), std::string::npos) << cli.out;
  EXPECT_NE(cli.out.find("\"status\":\"Finished\",\"lamp\":\"green\"}\n"), std::string::npos) << cli.out;
  const std::string result = cli.out.substr(cli.out.rfind("{\"time\""));
  EXPECT_NE(result.find("\"event\":\"result\",\"port\":\"" + rig.device.SlavePath() + "\""), std::string::npos)
      << result;
  EXPECT_NE(result.find("\"status\":\"Finished\",\"exit_code\":0,"), std::string::npos) << result;
  EXPECT_EQ(cli.err, "");
}

// Ctrl-C while standard output cannot take a byte: the write it interrupts
// goes on afterwards, and the lines written after the stop, the result
// among them, still come once the pipe is read. The transmitter waits after
// its 40th block, by when the 4 KiB pipe is long full.
TEST(CliProgram, AnInterruptWhileTheOutputIsHeldLosesNoLine) {
  emulator::EmulatorOptions options;
  options.hold_after_blocks = 40;
  TransmitterAndImage rig(100000, options);

  CliProcess cli({"--json", "--quiet", "--port", rig.device.SlavePath(), "--image", rig.image_file},
                 {.out_pipe_bytes = 4096});
  ASSERT_TRUE(cli.WaitUntilWritingIsHeld(kRunLimitMs)) << "the output never filled";
  EXPECT_TRUE(rig.device.WaitUntilHolding(std::chrono::milliseconds(kRunLimitMs)))
      << "the transfer stopped with the output: " << rig.device.CurrentVerdict().Summary();
  cli.Signal(SIGINT);
  // Time for the update to see the stop and end while the pipe is still full.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cli.Finish(kRunLimitMs), 130) << cli.out << cli.err;
  EXPECT_EQ(SchemaComplaints(cli.out), "") << cli.out;
  ASSERT_FALSE(cli.out.empty());
  const std::string result = cli.out.substr(cli.out.rfind("{\"time\""));
  EXPECT_NE(result.find("\"event\":\"result\""), std::string::npos) << cli.out;
  EXPECT_NE(result.find("\"exit_code\":130,"), std::string::npos) << result;
  const emulator::Verdict verdict = rig.device.Stop();
  EXPECT_TRUE(verdict.HostBehaved()) << verdict.Summary();
}

// What a shell loop around the program waits for before Ctrl-C.
enum class Ready {
  Holding,  // the transfer is under way: the transmitter waits after its second block
  Waiting,  // --wait waits for a transmitter to be plugged in
};

struct LoopCase {
  const char* label;
  std::vector<std::string> args;  // "<port>" and "<image>" stand for the transmitter's port and the image file
  Ready ready;
};

void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.label; }

class CliInAShellLoop : public ::testing::TestWithParam<LoopCase> {};

// A bench's loop around the program, then Ctrl-C: the terminal sends SIGINT
// to the shell and the program alike. bash waits for the program, then runs
// on with the loop if the program exited by itself, and stops (ended by
// SIGINT itself, status 130 to whoever started it) only if SIGINT ended the
// program.
TEST_P(CliInAShellLoop, CtrlCStopsTheLoopAtTheFirst) {
  const LoopCase& c = GetParam();
  emulator::EmulatorOptions options;
  options.hold_after_blocks = 2;
  TransmitterAndImage rig(20000, options);
  const std::string loop =
      "for run in 1 2 3; do echo \"run $run\"; \"$@\"; echo \"osdflash-cli ended with $?\"; done; "
      "echo 'the loop ran to its end'";
  std::vector<std::string> args = {loop, "bash", OSDFLASH_CLI_PROGRAM};
  for (const std::string& arg : c.args) {
    args.push_back(arg == "<port>" ? rig.device.SlavePath() : arg == "<image>" ? rig.image_file : arg);
  }

  CliProcess shell(args, {.shell = true, .own_process_group = true});
  if (c.ready == Ready::Holding) {
    ASSERT_TRUE(rig.device.WaitUntilHolding(std::chrono::milliseconds(kRunLimitMs)))
        << rig.device.CurrentVerdict().Summary();
  } else {
    ASSERT_TRUE(shell.WaitForOutput("Waiting for a transmitter to be plugged in", kRunLimitMs)) << shell.out;
  }
  shell.SignalGroup(SIGINT);
  EXPECT_EQ(shell.Finish(kRunLimitMs), 130) << shell.out << shell.err;
  EXPECT_EQ(shell.EndedBy(), SIGINT) << shell.out;
  EXPECT_TRUE(shell.out.starts_with("run 1\n")) << shell.out;
  EXPECT_EQ(shell.out.find("osdflash-cli ended"), std::string::npos) << shell.out;
  EXPECT_EQ(shell.out.find("run 2"), std::string::npos) << shell.out;
  EXPECT_TRUE(rig.device.Stop().HostBehaved());
}

INSTANTIATE_TEST_SUITE_P(Table, CliInAShellLoop,
                         ::testing::Values(LoopCase{"MidTransfer", {"--port", "<port>", "<image>"}, Ready::Holding},
                                           LoopCase{"WaitingForAPlugIn", {"--wait", "<image>"}, Ready::Waiting}),
                         [](const auto& info) { return std::string(info.param.label); });

// Started with standard input, output and error closed (a careless service
// or script): the program's text goes nowhere. Neither into a pipe of its
// own, which would cut short the pauses before the start command, nor to the
// transmitter, which would take it for garbage between frames.
TEST(CliProgram, ClosedStandardDescriptorsReachNeitherTheTransmitterNorTheWaits) {
  // Finish has no pipe to watch, only the exit to wait for.
  const TimeLimit limit(std::chrono::milliseconds(2 * kRunLimitMs),
                        "osdflash-cli with its standard descriptors closed");
  TransmitterAndImage rig(20000);

  // With --json the statuses and the bar go to standard error, -v adds the
  // exchanges: text all through the transfer.
  CliProcess cli({"--json", "-v", "--port", rig.device.SlavePath(), rig.image_file},
                 {.standard_descriptors_closed = true});
  EXPECT_EQ(cli.Finish(kRunLimitMs), 0);
  const emulator::Verdict verdict = rig.device.Stop();
  EXPECT_TRUE(verdict.Succeeded()) << verdict.Summary();
  const std::vector<emulator::LogEntry> probes = rig.device.HostFrames(fcProbe);
  const std::vector<emulator::LogEntry> starts = rig.device.HostFrames(fcStart);
  ASSERT_FALSE(probes.empty());
  ASSERT_FALSE(starts.empty());
  EXPECT_GE(starts.front().at - probes.back().at, std::chrono::milliseconds(2000))
      << "the two pauses of 1000 ms before the start command were cut short";
}

struct HeldToTheEndCase {
  const char* label;
  std::vector<std::string> args;  // besides --port and the image
  // What standard output ends with, as a regular expression.
  const char* ending;
};

void PrintTo(const HeldToTheEndCase& c, std::ostream* out) { *out << c.label; }

class CliOutputHeldToTheEnd : public ::testing::TestWithParam<HeldToTheEndCase> {};

// Standard output a pipe that nobody reads until well after the transfer has
// ended (`osdflash-cli -vv ... | less`, left alone): the program waits for
// its reader however long that takes, and then every last line comes, in
// order, with the exit status of the update.
TEST_P(CliOutputHeldToTheEnd, EveryLastLineComes) {
  const HeldToTheEndCase& c = GetParam();
  // Any time past the end stands for all: a program with a limit on that
  // wait would drop the lines still waiting once it ran out.
  constexpr auto kUnreadPastTheEnd = std::chrono::seconds(3);
  TransmitterAndImage rig(100000);
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--port", rig.device.SlavePath(), rig.image_file});

  CliProcess cli(args, {.out_pipe_bytes = 4096});
  ASSERT_TRUE(rig.device.WaitForEnd(std::chrono::milliseconds(kRunLimitMs))) << rig.device.CurrentVerdict().Summary();
  ASSERT_TRUE(cli.WaitUntilWritingIsHeld(kRunLimitMs)) << "the output never filled";
  std::this_thread::sleep_for(kUnreadPastTheEnd);
  EXPECT_EQ(cli.Finish(kRunLimitMs), 0) << cli.out << cli.err;
  EXPECT_TRUE(std::regex_search(cli.out, std::regex(c.ending))) << cli.out;
  EXPECT_TRUE(rig.device.Stop().Succeeded());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliOutputHeldToTheEnd,
    ::testing::Values(HeldToTheEndCase{"EveryFrame",
                                       {"-vv"},
                                       "< fcDone len=7 sum=ok\n[^\n]*> fcHostAck len=8 sum=ok 88\n[^\n]*\\. close ok\n"
                                       "Finished  \\(green lamp\\)\nFinished: 100000 bytes in [0-9]+\\.[0-9] s\n$"},
                      HeldToTheEndCase{
                          "JsonLines",
                          {"--json", "--quiet"},
                          "\"status\":\"Finished\",\"lamp\":\"green\"\\}\n"
                          "\\{[^\n]*\"event\":\"result\"[^\n]*\"status\":\"Finished\",\"exit_code\":0,[^\n]*\\}\n$"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
