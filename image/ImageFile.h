#pragma once

#include <array>
#include <cstdint>

namespace osdflash {

struct Session;

// How one reading of an image file went, for a tool that inspects a file
// rather than flashes it.
struct ImageReading {
  enum class Stop {
    NotOpened,   // the file cannot be opened (error), or is not a regular file (error 0)
    EndRecord,   // an end record: 'E' or the end marker 0x0D
    EndOfFile,   // the file ended outside a record's data
    CutShort,    // the file ended inside a data record's data
    TooLarge,    // the data records carry more than ImageData holds
    ReadFailed,  // a read failed (error)
  };
  Stop stop = Stop::NotOpened;
  int error = 0;               // errno of the failed open or read
  uint64_t offset = 0;         // bytes taken from the file when reading stopped
  uint64_t record_offset = 0;  // where the record read last begins
  uint64_t data_bytes = 0;     // data bytes the data records carried, up to the stop
  // Records by type byte, the one that ended the reading included.
  std::array<uint32_t, 256> records{};
};

// Reads the records of Session::ImageFile into ImageData and sets ImageLength
// and BlockTotal. Returns 1 when the file was read, 0 when it is not a regular
// file (a folder, a device, a FIFO, also behind a link: refused unread), cannot
// be opened or read, or would give a damaged image (more data than ImageData
// holds, or a data record cut short by the end of the file); on 0 nothing has
// changed. When reading is given, it tells how the reading went.
uint8_t ReadImageFile(Session& session, ImageReading* reading = nullptr);

}  // namespace osdflash
