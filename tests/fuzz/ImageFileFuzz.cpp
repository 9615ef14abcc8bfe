// Fuzz target for the image file reader. Every input is written to an
// in-memory file and read into a session whose state is set to known values
// first. An accepted file must give exactly the payload that a plain,
// independent reading of the records gives; a refused one must leave the
// session as it was; nothing may be stored past the payload buffer.
//
// Its seeded inputs are record sequences, mostly well formed, with the damage
// that matters.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "image/ImageFile.h"
#include "port/SerialKit.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/SeededInput.h"
#include "tests/support/NullRegistry.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TestHost.h"
#include "update/Session.h"

namespace osdflash {
namespace {

using Bytes = std::vector<uint8_t>;

// What reading the file must give, worked out record by record.
struct Expected {
  bool accepted = true;
  Bytes payload;
  int pumps = 0;
};

Expected ReadRecords(const uint8_t* data, size_t size) {
  Expected e;
  size_t pos = 0;
  for (;;) {
    ++e.pumps;
    if (size - pos < 2) return e;
    const uint8_t type = data[pos];
    const size_t count = data[pos + 1];
    pos += 2;
    if (type == 'E' || type == 0x0D) return e;
    if (type != 'F') continue;
    if (size - pos < count || e.payload.size() + count > static_cast<size_t>(kImageCapacity)) {
      e.accepted = false;
      return e;
    }
    e.payload.insert(e.payload.end(), data + pos, data + pos + count);
    pos += count;
    if (size - pos < 2) return e;
    pos += 2;
  }
}

// The session state that a refused file must leave, and that an accepted one
// may change only in ImageData[0, ImageLength), ImageLength and BlockTotal.
constexpr int32_t kOldLength = 77777;
constexpr int32_t kOldBlocks = 38;
constexpr int32_t kOldReadPos = 0x1234;
constexpr int32_t kOldBlocksSent = 0x4321;

uint8_t OldByte(size_t i) { return static_cast<uint8_t>(i * 131 + 7); }

class Harness {
 public:
  Harness() : session_(kit_, registry_, display_, host_) {
    host_.real_sleep = false;
    for (size_t i = 0; i < old_data_.size(); ++i) old_data_[i] = OldByte(i);
    file_ = memfd_create("image", MFD_CLOEXEC);
    if (file_ < 0) fuzz::FuzzFailure("memfd_create failed");
    session_.ImageFile = "/proc/self/fd/" + std::to_string(file_);
  }

  void Run(const uint8_t* data, size_t size) {
    if (ftruncate(file_, 0) != 0 || (size > 0 && pwrite(file_, data, size, 0) != static_cast<ssize_t>(size))) {
      fuzz::FuzzFailure("cannot write the input file");
    }
    session_.ImageData = old_data_;
    session_.ImageLength = kOldLength;
    session_.BlockTotal = kOldBlocks;
    session_.ImageReadPos = kOldReadPos;
    session_.BlocksSent = kOldBlocksSent;
    host_.pumps = 0;

    const uint8_t result = ReadImageFile(session_);
    const Expected expected = ReadRecords(data, size);

    if (session_.ImageReadPos != kOldReadPos || session_.BlocksSent != kOldBlocksSent) {
      fuzz::FuzzFailure("the transfer counters changed");
    }
    if (host_.pumps != expected.pumps) fuzz::FuzzFailure("the message pump did not run once per record");
    if (!expected.accepted) {
      if (result != 0) fuzz::FuzzFailure("a damaged file was accepted");
      if (session_.ImageLength != kOldLength || session_.BlockTotal != kOldBlocks) fuzz::FuzzFailure("a refused file changed the counts");
      if (session_.ImageData != old_data_) fuzz::FuzzFailure("a refused file changed the image");
      return;
    }
    if (result != 1) fuzz::FuzzFailure("a sound file was refused");
    const size_t length = expected.payload.size();
    if (session_.ImageLength != static_cast<int32_t>(length)) fuzz::FuzzFailure("the length is not the sum of the data records");
    if (session_.BlockTotal != static_cast<int32_t>((length + kBlockSize - 1) / kBlockSize)) fuzz::FuzzFailure("wrong block count");
    if (!std::equal(expected.payload.begin(), expected.payload.end(), session_.ImageData.begin())) {
      fuzz::FuzzFailure("the payload differs from the data records");
    }
    if (!std::equal(session_.ImageData.begin() + length, session_.ImageData.end(), old_data_.begin() + length)) {
      fuzz::FuzzFailure("bytes past the image were written");
    }
  }

 private:
  SerialKit kit_;
  testing::TestHost host_;
  testing::RecordingDisplay display_;
  testing::NullRegistry registry_;
  Session session_;
  std::array<uint8_t, kImageCapacity> old_data_{};
  int file_ = -1;
};

Harness& TheHarness() {
  static Harness* harness = new Harness();  // lives for the whole process, as a fuzz target's state does
  return *harness;
}

}  // namespace
}  // namespace osdflash

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  osdflash::TheHarness().Run(data, size);
  return 0;
}

namespace osdflash::fuzz {
namespace {

void Append(Bytes& file, std::mt19937_64& rng, size_t count) {
  for (size_t i = 0; i < count; ++i) file.push_back(static_cast<uint8_t>(rng()));
}

size_t Below(std::mt19937_64& rng, size_t bound) { return bound == 0 ? 0 : rng() % bound; }

// A data record of count random bytes with its trailer.
void AppendData(Bytes& file, std::mt19937_64& rng, size_t count) {
  file.push_back('F');
  file.push_back(static_cast<uint8_t>(count));
  Append(file, rng, count + 2);
}

// Mostly well-formed record sequences, with the damage that matters: cut
// ends, odd record types, images near the size limit, plain noise.
Bytes RandomImageFile(std::mt19937_64& rng) {
  Bytes file;
  switch (Below(rng, 10)) {
    case 0:
      Append(file, rng, Below(rng, 600));
      break;
    case 1: {
      const size_t target = Below(rng, 4) == 0 ? 99999 + Below(rng, 3) : 99000 + Below(rng, 2000);
      for (size_t total = 0; total < target;) {
        const size_t count = std::min<size_t>(255 - Below(rng, 4) * 60, target - total);
        AppendData(file, rng, count);
        total += count;
      }
      break;
    }
    default: {
      const size_t records = Below(rng, 14);
      for (size_t r = 0; r < records; ++r) {
        const size_t kind = Below(rng, 20);
        if (kind < 12) {
          const size_t count = kind == 0 ? 0 : kind == 1 ? 255 : Below(rng, 256);
          AppendData(file, rng, count);
        } else if (kind == 12) {
          file.insert(file.end(), {'E', static_cast<uint8_t>(rng())});
        } else if (kind == 13) {
          file.insert(file.end(), {0x0D, static_cast<uint8_t>(rng())});
        } else if (kind == 14) {
          file.insert(file.end(), {static_cast<uint8_t>(Below(rng, 2) ? 'f' : 'e'), static_cast<uint8_t>(rng())});
        } else {
          Append(file, rng, 2);
        }
      }
    }
  }
  if (Below(rng, 3) == 0) file.resize(Below(rng, file.size() + 1));
  if (Below(rng, 8) == 0) Append(file, rng, Below(rng, 8));
  return file;
}

}  // namespace

std::vector<uint8_t> SeededInput(std::mt19937_64& rng) { return RandomImageFile(rng); }

}  // namespace osdflash::fuzz
