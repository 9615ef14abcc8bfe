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

// An open file with a buffer of its own, as large as the file (up to
// kBufferCap): a whole image comes in one read rather than one a block.
struct File {
  static constexpr off_t kBufferCap = off_t{1} << 20;

  std::unique_ptr<char[]> buffer;  // outlives the stream, which is closed first
  std::unique_ptr<std::FILE, FileCloser> stream;

  explicit operator bool() const { return stream != nullptr; }
  std::FILE* get() const { return stream.get(); }
};

bool IsRegular(const struct stat& status) { return S_ISREG(status.st_mode); }

// Opens path for reading when it leads to a regular file. Anything else is
// refused unread: a device such as /dev/zero never ends, a FIFO blocks until
// a writer comes. Looked at before the open, so that no device is opened at
// all, and again on what was opened, in case the name changed in between.
File OpenRegularFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !IsRegular(status)) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  File file;
  file.stream.reset(fdopen(fd, "rb"));
  if (!file) {
    ::close(fd);
    return {};
  }
  if (fstat(fd, &status) != 0 || !IsRegular(status)) return {};
  // One more byte than the file holds: the read that finds its end is the
  // second, not a third.
  const size_t size = static_cast<size_t>(std::clamp<off_t>(status.st_size + 1, BUFSIZ, File::kBufferCap));
  file.buffer = std::make_unique<char[]>(size);
  if (std::setvbuf(file.get(), file.buffer.get(), _IOFBF, size) != 0) file.buffer.reset();
  return file;
}

// A real image is made of data records. Any byte is a record's type, so a
// text file or random bytes read as records too: mostly skipped ones, with a
// data record wherever an 'F' happens to fall on a record's start.
ImageReading::Content ContentOf(const ImageReading& seen) {
  if (seen.offset == 0) return ImageReading::Content::EmptyFile;
  if (SkippedRecords(seen) > seen.records[kDataRecord]) return ImageReading::Content::NotAnImage;
  if (seen.data_bytes == 0) return ImageReading::Content::NoData;
  return ImageReading::Content::Firmware;
}

}  // namespace

uint32_t SkippedRecords(const ImageReading& reading) {
  uint32_t skipped = 0;
  for (int type = 0; type < 256; ++type) {
    if (type != kDataRecord && type != kEndRecord && type != kEndMarker) skipped += reading.records[type];
  }
  return skipped;
}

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
      break;
    }
    if (staged.size() + count > static_cast<size_t>(kImageCapacity)) {
      seen.stop = ImageReading::Stop::TooLarge;
      break;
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
  if (seen.stop != ImageReading::Stop::ReadFailed) seen.content = ContentOf(seen);
  // Only an end record or the end of the file ends an image; a read that
  // failed (an I/O error) would leave it cut short or empty.
  const bool read_through = seen.stop == ImageReading::Stop::EndRecord || seen.stop == ImageReading::Stop::EndOfFile;
  if (!read_through || seen.content != ImageReading::Content::Firmware) return std::nullopt;
  return staged;
}

}  // namespace osdflash
