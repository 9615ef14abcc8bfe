/*
 * Turns an ImageReading into the words that follow a refusal. NotAnImage is told first, then a
 * stop that cut the reading off, then what the records held. An empty string means no refusal, or
 * an error the caller reports.
 */
#include "image/ImageVerdict.h"

namespace osdflash {
namespace {

// Singular only for exactly one: "0 records", "1 record", "2 records".
std::string Records(uint64_t count) { return std::to_string(count) + (count == 1 ? " record" : " records"); }

}  // namespace

std::string ImageRefusalText(const ImageReading& reading) {
  using Stop = ImageReading::Stop;
  using Content = ImageReading::Content;
  const std::string record_at = std::to_string(reading.record_offset);
  // Text cut short in what reads as a data record is text all the same.
  if (reading.content == Content::NotAnImage) {
    return "it is not an image file: " + Records(SkippedRecords(reading)) +
           " with a type byte the format does not know, against " + Records(reading.records['F']) +
           " of data (is it the right file?)";
  }
  switch (reading.stop) {
    case Stop::CutShort:
      return "it is not whole: the data record at byte " + record_at + " is cut short by the end of the file at byte " +
             std::to_string(reading.offset);
    case Stop::TooLarge:
      return "its data records carry more than " + std::to_string(kImageCapacity) + " bytes (the one at byte " +
             record_at + " brings them to " + std::to_string(reading.data_bytes) + ")";
    // Content is not judged after a failed read, so these end here, before the content switch.
    case Stop::NotOpened:
    case Stop::ReadFailed: return {};
    case Stop::EndRecord:
    case Stop::EndOfFile: break;
  }
  switch (reading.content) {
    case Content::Firmware: return {};
    case Content::EmptyFile: return "it is empty (0 bytes): it holds no firmware";
    case Content::NoData: {
      uint64_t records = 0;
      // Every record counts, the end record included. A file holding only an 'E' record reads "its
      // one record holds no data byte".
      for (const uint32_t count : reading.records) records += count;
      const std::string which = records == 1 ? "its one record holds" : "its " + Records(records) + " hold";
      return which + " no data byte: it holds no firmware";
    }
    case Content::NotAnImage: break;  // told above
  }
  return {};
}

std::string NoEndRecordWarning(const ImageReading& reading) {
  // A file that ended at an end record gets no warning, and neither does a refused one.
  if (reading.stop != ImageReading::Stop::EndOfFile || reading.content != ImageReading::Content::Firmware) return {};
  return "the file has no end record: its data run to the end of the file, so it may be cut short";
}

}  // namespace osdflash
