#include "image/ImageFile.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "update/Host.h"
#include "update/Session.h"

namespace osdflash {
namespace {

constexpr int kDataRecord = 'F';
constexpr int kEndRecord = 'E';
constexpr int kEndMarker = 0x0D;
constexpr size_t kTrailerBytes = 2;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

uint8_t ReadImageFile(Session& session) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(session.ImageFile.c_str(), "rb"));
  if (!file) return 0;

  // Read into a staging area first: a refused file must leave the image that
  // was there untouched.
  std::vector<uint8_t> staged;
  staged.reserve(kImageCapacity);
  for (;;) {
    session.Platform.ProcessMessages();
    uint8_t header[2];
    if (std::fread(header, 1, 2, file.get()) < 2) break;
    const int type = header[0];
    if (type == kEndRecord || type == kEndMarker) break;
    if (type != kDataRecord) continue;

    const size_t count = header[1];
    uint8_t data[256];
    const size_t got = std::fread(data, 1, count, file.get());
    // Flashing a shortened or clipped image would brick the transmitter.
    if (got < count) return 0;
    if (staged.size() + count > static_cast<size_t>(kImageCapacity)) return 0;
    staged.insert(staged.end(), data, data + count);
    uint8_t trailer[kTrailerBytes];
    if (std::fread(trailer, 1, kTrailerBytes, file.get()) < kTrailerBytes) break;
  }
  // Only the end of the file ends an image; a read that failed (a folder of
  // that name, an I/O error) would leave it cut short or empty.
  if (std::ferror(file.get())) return 0;

  std::copy(staged.begin(), staged.end(), session.ImageData.begin());
  session.ImageLength = static_cast<int32_t>(staged.size());
  session.BlockTotal = (session.ImageLength + kBlockSize - 1) / kBlockSize;
  return 1;
}

}  // namespace osdflash
