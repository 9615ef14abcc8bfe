#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace osdflash {

// The most data bytes an image may carry.
inline constexpr int32_t kImageCapacity = 100000;

// How one reading of an image file went, for a tool that inspects a file
// rather than flashes it.
struct ImageReading {
  enum class Stop {
    NotOpened,   // the file cannot be opened (error), or is not a regular file (error 0)
    EndRecord,   // an end record: 'E' or the end marker 0x0D
    EndOfFile,   // the file ended outside a record's data
    CutShort,    // the file ended inside a data record's data
    TooLarge,    // the data records carry more than kImageCapacity bytes
    ReadFailed,  // a read failed (error)
  };
  // What the records read hold, judged wherever the reading stopped, unless
  // the file did not open or a read failed. Anything but Firmware is refused:
  // flashing nothing, or a text file, must not end in "Finished".
  enum class Content {
    Firmware,    // data bytes, in at least as many data records as skipped ones
    EmptyFile,   // 0 bytes
    NoData,      // records, but not one data byte in them
    NotAnImage,  // more skipped records (unknown type bytes) than data records: text, random bytes
  };
  Stop stop = Stop::NotOpened;
  Content content = Content::Firmware;
  int error = 0;               // errno of the failed open or read
  uint64_t offset = 0;         // bytes taken from the file when reading stopped
  uint64_t record_offset = 0;  // where the record read last begins
  uint64_t data_bytes = 0;     // data bytes the data records carried, up to the stop
  // Records by type byte, the one that ended the reading included.
  std::array<uint32_t, 256> records{};
};

// Records the reader skipped: those whose type byte is not 'F', 'E' or 0x0D.
uint32_t SkippedRecords(const ImageReading& reading);

// Reads the records of the file at path and returns the bytes its data
// records carry, calling each_record before each record is read. Nothing when
// it is not a regular file (a folder, a device, a FIFO, also behind a link:
// refused unread), cannot be opened or read, would give a damaged image
// (more than kImageCapacity data bytes, or a data record cut short by the end
// of the file), or holds no firmware (see ImageReading::Content). When
// reading is given, it tells how the reading went.
std::optional<std::vector<uint8_t>> ReadImageRecords(const std::string& path, const std::function<void()>& each_record,
                                                     ImageReading* reading = nullptr);

}  // namespace osdflash
