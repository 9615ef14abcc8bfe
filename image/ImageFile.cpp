#include "image/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

using File = std::unique_ptr<std::FILE, FileCloser>;

bool IsRegular(const struct stat& status) { return S_ISREG(status.st_mode); }

// Opens path for reading when it leads to a regular file. Anything else is
// refused unread: a device such as /dev/zero never ends, a FIFO blocks until
// a writer comes. Looked at before the open, so that no device is opened at
// all, and again on what was opened, in case the name changed in between.
File OpenRegularFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !IsRegular(status)) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  File file(fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  if (fstat(fd, &status) != 0 || !IsRegular(status)) return nullptr;
  return file;
}

}  // namespace

uint8_t ReadImageFile(Session& session) {
  const File file = OpenRegularFile(session.ImageFile);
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
  // Only the end of the file ends an image; a read that failed (an I/O
  // error) would leave it cut short or empty.
  if (std::ferror(file.get())) return 0;

  std::copy(staged.begin(), staged.end(), session.ImageData.begin());
  session.ImageLength = static_cast<int32_t>(staged.size());
  session.BlockTotal = (session.ImageLength + kBlockSize - 1) / kBlockSize;
  return 1;
}

}  // namespace osdflash
