// Fuzz target for the image file reader. Every input is written to an
// in-memory file and read. An accepted file must give exactly the payload that
// a plain, independent reading of the records gives, never more than the
// image capacity; a damaged one, or one that holds no firmware, must be
// refused; the per-record callback must run once per record.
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
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "image/ImageFile.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/SeededInput.h"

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
  size_t data_records = 0;
  size_t skipped = 0;
  // No firmware: no data byte, or more skipped records than data records.
  const auto judged = [&] {
    e.accepted = !e.payload.empty() && skipped <= data_records;
    return e;
  };
  for (;;) {
    ++e.pumps;
    if (size - pos < 2) return judged();
    const uint8_t type = data[pos];
    const size_t count = data[pos + 1];
    pos += 2;
    if (type == 'E' || type == 0x0D) return judged();
    if (type != 'F') {
      ++skipped;
      continue;
    }
    ++data_records;
    if (size - pos < count || e.payload.size() + count > static_cast<size_t>(kImageCapacity)) {
      e.accepted = false;
      return e;
    }
    e.payload.insert(e.payload.end(), data + pos, data + pos + count);
    pos += count;
    if (size - pos < 2) return judged();
    pos += 2;
  }
}

class Harness {
 public:
  Harness() {
    file_ = memfd_create("image", MFD_CLOEXEC);
    if (file_ < 0) fuzz::FuzzFailure("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(file_);
  }

  void Run(const uint8_t* data, size_t size) {
    if (ftruncate(file_, 0) != 0 || (size > 0 && pwrite(file_, data, size, 0) != static_cast<ssize_t>(size))) {
      fuzz::FuzzFailure("cannot write the input file");
    }
    int records = 0;
    const std::optional<Bytes> result = ReadImageRecords(path_, [&records] { ++records; });
    const Expected expected = ReadRecords(data, size);

    if (records != expected.pumps) fuzz::FuzzFailure("the per-record callback did not run once per record");
    if (!expected.accepted) {
      if (result) fuzz::FuzzFailure("a damaged file was accepted");
      return;
    }
    if (!result) fuzz::FuzzFailure("a sound file was refused");
    if (result->size() > static_cast<size_t>(kImageCapacity)) fuzz::FuzzFailure("more than the image capacity");
    if (*result != expected.payload) fuzz::FuzzFailure("the payload differs from the data records");
  }

 private:
  int file_ = -1;
  std::string path_;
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
    case 0: Append(file, rng, Below(rng, 600)); break;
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
