// A program started with some of its standard descriptors closed: each
// closed one gets /dev/null, the open ones keep what they had, and what the
// program opens next lands above them. Run in a child process, whose
// descriptors the test may close.

#include "port/StandardDescriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace osdflash::testing {
namespace {

struct Case {
  const char* label;
  std::array<bool, 3> closed;  // descriptors 0, 1, 2 closed at the start
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

// In the child: what went wrong, as bits of its exit status (0: nothing).
// Bit fd: descriptor fd is not what it should be; bit 3: a new pipe landed
// on a standard descriptor.
int Check(const Case& c) {
  struct stat null {};
  if (stat("/dev/null", &null) != 0) return 0xff;
  int marker[2];
  if (pipe(marker) != 0) return 0xff;
  struct stat before {};
  fstat(marker[1], &before);
  for (int fd = 0; fd < 3; ++fd) {
    if (c.closed[fd] ? close(fd) != 0 && errno != EBADF : dup2(marker[1], fd) != fd) return 0xff;
  }

  OpenClosedStandardDescriptors();

  int wrong = 0;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat now {};
    const bool open = fstat(fd, &now) == 0;
    const bool right = c.closed[fd] ? open && S_ISCHR(now.st_mode) && now.st_rdev == null.st_rdev
                                    : open && now.st_ino == before.st_ino && now.st_dev == before.st_dev;
    if (!right) wrong |= 1 << fd;
  }
  int next[2];
  if (pipe(next) != 0 || next[0] < 3 || next[1] < 3) wrong |= 1 << 3;
  return wrong;
}

class StandardDescriptors : public ::testing::TestWithParam<Case> {};

TEST_P(StandardDescriptors, ClosedOnesGetDevNullTheOthersStay) {
  const Case& c = GetParam();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(Check(c));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: descriptor 0, 1, 2 wrong; 8: a later open took a standard descriptor";
}

INSTANTIATE_TEST_SUITE_P(Table, StandardDescriptors,
                         ::testing::Values(Case{"AllClosed", {true, true, true}},
                                           Case{"OutputAndErrorClosed", {false, true, true}},
                                           Case{"OnlyInputClosed", {true, false, false}},
                                           Case{"NoneClosed", {false, false, false}}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace osdflash::testing
