// What one update costs the machine: osdflash-cli flashes the emulated
// transmitter on a pseudo-terminal under strace, once with a short image and
// once with a long one, and the difference gives the system calls each block
// of the transfer costs, free of the program's start-up. The protocol needs
// about six a block (a wait and a read for the request, the acknowledgement,
// the data frame, a wait and a read for its answer); the bounds leave room
// for the purge and a line that splits a frame, and catch a host that polls
// on a short time-out, reads piece by piece, looks at the device node at
// every wait, or asks a pseudo-terminal for an output queue it never keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SyscallCount.h"
#include "tests/support/TempFolder.h"
#include "tools/emulator/DeviceEmulator.h"
#include "tools/imagefile/ImageFileWriter.h"

namespace osdflash::testing {
namespace {

constexpr int kShortBlocks = 10;
constexpr int kLongBlocks = 49;

SyscallCounts FlashUnderStrace(int blocks) {
  const std::vector<uint8_t> image = SampleFirmware(static_cast<size_t>(blocks) * 2048 - 1000);
  TempFolder folder;
  const std::string image_file = (folder.Path() / "image.bin").string();
  EXPECT_TRUE(WriteImageFile(image_file, image));
  emulator::EmulatorOptions options;
  options.expected_image = image;
  // Each answer takes its time, as a transmitter programming a block does:
  // a host that wakes on a short time-out shows here.
  options.program_ms = 20;
  emulator::DeviceEmulator device(options);
  SyscallCounts counts = CountSyscalls(
      {OSDFLASH_CLI_PROGRAM, "--quiet", "--port", device.SlavePath(), "--image", image_file}, Processes::Alone);
  EXPECT_EQ(counts.exit_status, 0);
  EXPECT_TRUE(device.Stop().Succeeded()) << blocks << " blocks";
  return counts;
}

TEST(CliSyscalls, EachBlockCostsLittleMoreThanTheProtocolNeeds) {
  const SyscallCounts few = FlashUnderStrace(kShortBlocks);
  const SyscallCounts many = FlashUnderStrace(kLongBlocks);
  const PerBlock per_block(few, kShortBlocks, many, kLongBlocks);
  struct Bound {
    const char* call;
    double most_per_block;
  };
  // Expected: poll 2, read 2, write 2, ioctl 1 (the purge; a pseudo-terminal
  // has no output queue to drain); a loaded machine may split a frame over
  // two reads now and then.
  // clang-format off
  const Bound bounds[] = {
      {"poll", 3.0},
      {"read", 3.0},
      {"write", 2.5},
      {"ioctl", 1.5},
      {"newfstatat", 0.5},
      {"fstat", 0.5},
      {"clock_nanosleep", 0.5},
      {"nanosleep", 0.5},
  };
  // clang-format on
  for (const Bound& bound : bounds) {
    EXPECT_LE(per_block.Of(bound.call), bound.most_per_block) << bound.call;
  }
  // The seven calls a block that the protocol and the purge need and room
  // for split frames, not counting the memory the allocator (and a
  // sanitizer's runtime) maps now and then.
  EXPECT_LE(per_block.WithoutMemory(), 10.0);
}

}  // namespace
}  // namespace osdflash::testing
