#include "image/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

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

std::optional<std::vector<uint8_t>> ReadImageRecords(const std::string& path, const std::function<void()>& each_record,
                                                     ImageReading* reading) {
  ImageReading unasked;
  ImageReading& seen = reading ? *reading : unasked;
  seen = ImageReading{};
  errno = 0;  // stays 0 for a file refused for its type
  const File file = OpenRegularFile(path);
  if (!file) {
    seen.error = errno;
    return std::nullopt;
  }
  // A short read is the end of the file unless the read failed.
  auto stop = [&](ImageReading::Stop why) {
    seen.stop = std::ferror(file.get()) ? ImageReading::Stop::ReadFailed : why;
    if (seen.stop == ImageReading::Stop::ReadFailed) seen.error = errno;
  };

  // Handed out only once the whole file is read: a refused file must leave
  // the image that was loaded before untouched.
  std::vector<uint8_t> staged;
  staged.reserve(kImageCapacity);
  for (;;) {
    each_record();
    seen.record_offset = seen.offset;
    uint8_t header[2];
    const size_t header_got = std::fread(header, 1, 2, file.get());
    seen.offset += header_got;
    if (header_got < 2) {
      stop(ImageReading::Stop::EndOfFile);
      break;
    }
    const int type = header[0];
    ++seen.records[type];
    if (type == kEndRecord || type == kEndMarker) {
      seen.stop = ImageReading::Stop::EndRecord;
      break;
    }
    if (type != kDataRecord) continue;

    const size_t count = header[1];
    uint8_t data[256];
    const size_t got = std::fread(data, 1, count, file.get());
    seen.offset += got;
    seen.data_bytes += got;
    // Flashing a shortened or clipped image would brick the transmitter.
    if (got < count) {
      stop(ImageReading::Stop::CutShort);
      return std::nullopt;
    }
    if (staged.size() + count > static_cast<size_t>(kImageCapacity)) {
      seen.stop = ImageReading::Stop::TooLarge;
      return std::nullopt;
    }
    staged.insert(staged.end(), data, data + count);
    uint8_t trailer[kTrailerBytes];
    const size_t trailer_got = std::fread(trailer, 1, kTrailerBytes, file.get());
    seen.offset += trailer_got;
    if (trailer_got < kTrailerBytes) {
      stop(ImageReading::Stop::EndOfFile);
      break;
    }
  }
  // Only the end of the file ends an image; a read that failed (an I/O
  // error) would leave it cut short or empty.
  if (seen.stop == ImageReading::Stop::ReadFailed) return std::nullopt;
  return staged;
}

}  // namespace osdflash
