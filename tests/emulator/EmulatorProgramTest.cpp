/*
 * Runs the built emulator program as a separate process and checks what it prints first, what it
 * saves and its exit status. EmulatorProcess spawns it with standard output on a pipe, reads the
 * terminal path it names on its first line, and reaps it or kills it on destruction. The fixture
 * writes a seeded 5000-byte image to a temporary folder for --expect. The statuses checked are 0
 * after a good update, 1 when the host misbehaves and 2 when the program cannot set up its line or
 * read its options.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "port/UniqueFd.h"
#include "tests/emulator/PseudoTerminalCable.h"
#include "tests/emulator/ScriptedUpdate.h"

extern char** environ;

namespace osdflash {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The host's clock, ten times slower than real time: the transmitter runs in
// a process of its own, which no clock of the host's can keep pace with, and
// a reply window of 500 ms lasts five real seconds, beyond what a busy
// machine delays an answer.
int64_t TenfoldSlowClock() { return SteadyMilliseconds() / 10; }

// The emulator program with its standard output on a pipe; killed if a test
// leaves it running.
class EmulatorProcess {
 public:
  // The program path becomes argv[0]. If pipe2 or posix_spawn fails, pid_ stays -1 and Started is
  // false. O_CLOEXEC keeps both pipe ends out of the child except the copy dup2 places on its
  // standard output; the parent's write end closes when the constructor returns, so reads see end
  // of file once the child exits.
  explicit EmulatorProcess(std::vector<std::string> args) {
    args.insert(args.begin(), OSDFLASH_EMULATOR_PROGRAM);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    UniqueFd read_end(out[0]);
    UniqueFd write_end(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    output_ = std::move(read_end);
  }
  // SIGKILL then waitpid reaps the child so no zombie is left; once ExitStatus has reaped it, pid_
  // is -1 and this is skipped.
  ~EmulatorProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }

  // The first line the program prints, within a few seconds.
  std::string FirstLine() {
    std::string line;
    char c;
    pollfd pfd{output_.Get(), POLLIN, 0};
    while (poll(&pfd, 1, 5000) == 1 && read(output_.Get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The exit status, or -1 when it does not end within the timeout.
  int ExitStatus(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
};

class EmulatorProgramTest : public ::testing::Test {
 protected:
  // Fails early when the program was not built; the fixed seed gives the same image on every run.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(OSDFLASH_EMULATOR_PROGRAM))
        << "the emulator program is missing: " << OSDFLASH_EMULATOR_PROGRAM << " (build osdflash-emulator)";
    std::string pattern = (fs::temp_directory_path() / "osdflash-emulator-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    std::mt19937 rng(7);
    image.resize(5000);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    std::ofstream(folder / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  Bytes image;
};

// --save must hold exactly the image the host sent; the first line names the pseudo-terminal the
// program made.
TEST_F(EmulatorProgramTest, ServesOneUpdateAndSavesTheImage) {
  EmulatorProcess program({"--expect", (folder / "image.bin").string(), "--save", (folder / "got.bin").string()});
  ASSERT_TRUE(program.Started());
  const std::string path = program.FirstLine();
  ASSERT_TRUE(path.starts_with("/dev/pts/")) << path;
  EXPECT_TRUE(testing::RunScriptedUpdate(path, image, {}, TenfoldSlowClock));
  EXPECT_EQ(program.ExitStatus(5000), 0);
  std::ifstream saved(folder / "got.bin", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()), image);
}

// With --tty the program serves the given end and prints it first instead of making its own
// terminal.
TEST_F(EmulatorProgramTest, ServesTheTerminalItIsGivenAndNamesItFirst) {
  testing::PseudoTerminalCable cable;
  EmulatorProcess program({"--tty", cable.DeviceEnd(), "--expect", (folder / "image.bin").string()});
  ASSERT_TRUE(program.Started());
  EXPECT_EQ(program.FirstLine(), cable.DeviceEnd());
  EXPECT_TRUE(testing::RunScriptedUpdate(cable.HostEnd(), image));
  EXPECT_EQ(program.ExitStatus(5000), 0);
}

// A missing terminal and an unplug file inside a missing directory both stop setup with status 2.
TEST_F(EmulatorProgramTest, ExitsWithTwoWhenItCannotServeOrUnplug) {
  const std::vector<std::vector<std::string>> setups = {
      {"--tty", (folder / "no-such-tty").string()},
      {"--unplug-file", (folder / "no-such-dir" / "UDC").string()},
  };
  for (const auto& args : setups) {
    EmulatorProcess program(args);
    ASSERT_TRUE(program.Started());
    EXPECT_EQ(program.ExitStatus(5000), 2) << ::testing::PrintToString(args);
  }
}

TEST_F(EmulatorProgramTest, ExitsWithOneWhenTheHostMisbehaves) {
  EmulatorProcess program({"--expect", (folder / "image.bin").string()});
  ASSERT_TRUE(program.Started());
  const std::string path = program.FirstLine();
  testing::HostFaults faults;
  // Flipping the low bit of payload byte 5, a data byte past the 4-byte header, in the first frame
  // spoils the image; the host still reports success, but the program exits with 1.
  faults.alter_data = [](int index, Bytes& payload) { payload[5] ^= index == 0 ? 1 : 0; };
  EXPECT_TRUE(testing::RunScriptedUpdate(path, image, faults, TenfoldSlowClock));
  EXPECT_EQ(program.ExitStatus(5000), 1);
}

TEST_F(EmulatorProgramTest, ExitsWithTwoOnAWrongOption) {
  EmulatorProcess program({"--no-such-option"});
  ASSERT_TRUE(program.Started());
  EXPECT_EQ(program.ExitStatus(5000), 2);
}

}  // namespace
}  // namespace osdflash
