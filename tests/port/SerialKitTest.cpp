#include "port/SerialKit.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "port/UniqueFd.h"
#include "tests/port/PseudoTerminal.h"

namespace osdflash {
namespace {

using test::PseudoTerminal;
using Bytes = std::vector<uint8_t>;

constexpr int kPort = 7;

// Every descriptor of this process that refers to path.
int DescriptorsOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST(SerialKit, AnOpenPortKeepsItsOwnDescriptor) {
  PseudoTerminal pty;
  SerialKit kit;
  kit.MapPort(kPort, pty.SlavePath());
  ASSERT_EQ(kit.sio_open(kPort), 0);
  EXPECT_EQ(DescriptorsOn(pty.SlavePath()), 1);
  // A file opened next must not be handed the port's descriptor number.
  const UniqueFd bystander(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(bystander.Valid());
  const Bytes frame{0x24, 0x07, 0x00, 0x89, 0x00, 0x0D, 0x0A};
  EXPECT_EQ(kit.sio_write(kPort, frame.data(), static_cast<int>(frame.size())), 7);
  EXPECT_EQ(pty.Read(frame.size(), 2000), frame);
}

}  // namespace
}  // namespace osdflash
