#include "tests/ui/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "port/UniqueFd.h"

namespace osdflash::testing {
namespace {

// Xvfb starts in a few hundred milliseconds; much later on a loaded machine.
constexpr int kStartTimeoutMs = 30000;

// Reads the display number Xvfb writes, one line, once it accepts connections.
std::string ReadDisplayNumber(int fd) {
  std::string number;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, kStartTimeoutMs) <= 0) return {};
    char c;
    if (read(fd, &c, 1) != 1) return {};
    if (c == '\n') return number;
    number += c;
  }
}

}  // namespace

XvfbServer::XvfbServer(const std::string& screen) {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("Xvfb: no pipe");
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(write_end.Get()), "-screen", "0", screen,
                                   "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("Xvfb: cannot fork");
  if (pid_ == 0) {
    // The server goes when the test goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(read_end.Get());
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  write_end.Reset();

  const std::string number = ReadDisplayNumber(read_end.Get());
  if (number.empty()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start (is the Debian package xvfb installed?)");
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace osdflash::testing
