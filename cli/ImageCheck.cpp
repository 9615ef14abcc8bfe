/*
 * Reports what the update's own image reader makes of one file, for people and as a JSON "check"
 * event. CheckImage reads the file with ReadImageRecords and separately looks at it on disk with
 * ObserveImage. On refusal it asks WhyRefused for a short reason code and a sentence. The stop and
 * record counts of the ImageReading feed both outputs, through StopName/StopText and
 * RecordsText/RecordsObject. Human text is written only when output.human is set, and the event
 * only when output.json is set. The refusal sentence always goes to output.failures.
 */
#include "cli/ImageCheck.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "headless/Sha256.h"
#include "image/ImageFile.h"
#include "image/ImageVerdict.h"
#include "port/SystemErrorText.h"
#include "update/FailureAdvice.h"
#include "update/Session.h"

namespace osdflash::cli {
namespace {

using Stop = ImageReading::Stop;

// These type bytes index reading.records.
constexpr uint8_t kDataType = 'F';
constexpr uint8_t kEndType = 'E';
constexpr uint8_t kEndMarkerType = 0x0D;

std::string StopName(const ImageReading& reading) {
  switch (reading.stop) {
    case Stop::NotOpened: return "not_opened";
    // EndRecord covers both kinds of ending. Which one it was is told by whether any E record was
    // counted.
    case Stop::EndRecord: return reading.records[kEndType] > 0 ? "end_record" : "end_marker";
    case Stop::EndOfFile: return "end_of_file";
    case Stop::CutShort: return "cut_short";
    case Stop::TooLarge: return "too_large";
    case Stop::ReadFailed: return "read_failed";
  }
  // Reached only for a value outside the enum.
  return "";
}

std::string StopText(const ImageReading& reading) {
  switch (reading.stop) {
    case Stop::NotOpened: return "the file did not open";
    case Stop::EndRecord: return reading.records[kEndType] > 0 ? "an end record (E)" : "an end marker (CR)";
    case Stop::EndOfFile: return "the end of the file";
    case Stop::CutShort: return "a data record cut short";
    case Stop::TooLarge: return "more data than the image holds";
    case Stop::ReadFailed: return "a read that failed";
  }
  return "";
}

std::string RecordsText(const ImageReading& reading) {
  std::string text;
  // Zero counts are left out and the rest joined with ", ": 3 data and 1 end record give "3 data
  // (F), 1 end (E)".
  auto add = [&](uint32_t count, const std::string& what) {
    if (count == 0) return;
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  };
  add(reading.records[kDataType], "data (F)");
  add(reading.records[kEndType], "end (E)");
  add(reading.records[kEndMarkerType], "end marker (CR)");
  // A text file has hundreds of them, of dozens of type bytes: one count says it.
  add(SkippedRecords(reading), "skipped (a type byte the format does not know)");
  return text.empty() ? "none" : text;
}

// Unlike the text, the JSON keeps zero counts, so all four keys are always present.
Json RecordsObject(const ImageReading& reading) {
  Json records;
  records["data"] = reading.records[kDataType];
  records["end"] = reading.records[kEndType];
  records["end_marker"] = reading.records[kEndMarkerType];
  records["skipped"] = SkippedRecords(reading);
  return records;
}

struct Refusal {
  const char* reason;  // for programs
  std::string detail;  // for people
};

// Firmware, and any value outside the enum, fall back to "unreadable".
const char* ContentReason(ImageReading::Content content) {
  switch (content) {
    case ImageReading::Content::EmptyFile: return "empty";
    case ImageReading::Content::NoData: return "no_data";
    case ImageReading::Content::NotAnImage: return "not_an_image";
    case ImageReading::Content::Firmware: break;
  }
  return "unreadable";
}

// Checks run in this order: missing file, not a regular file (a non-empty kind names what it is),
// not an image, then the reader's stop, and last the content.
Refusal WhyRefused(const std::string& file, const ImageObservation& facts, const ImageReading& reading) {
  if (!facts.exists) return {"missing", file + " not found."};
  if (!facts.kind.empty()) return {"not_regular", file + " is not a regular file: it is " + facts.kind + "."};
  // In the words an update's advice uses.
  const std::string words = file + ": " + ImageRefusalText(reading) + ".";
  // This is tested before the stop, so a file judged not an image gets that reason whatever made
  // the reader stop.
  if (reading.content == ImageReading::Content::NotAnImage) return {"not_an_image", words};
  switch (reading.stop) {
    case Stop::CutShort: return {"cut_short", words};
    case Stop::TooLarge: return {"too_large", words};
    case Stop::NotOpened: return {"unreadable", "Cannot open " + file + ": " + SystemErrorText(reading.error) + "."};
    case Stop::ReadFailed:
      return {"unreadable", "Reading " + file + " failed at byte " + std::to_string(reading.offset) + ": " +
                                SystemErrorText(reading.error) + "."};
    case Stop::EndRecord:
    case Stop::EndOfFile: break;
  }
  // The reader stopped normally, at an end or at end of file, yet refused, so the content decides
  // the reason.
  return {ContentReason(reading.content), words};
}

}  // namespace

ExitStatus CheckImage(const std::string& file, const CliOutput& output) {
  ImageReading reading;
  const std::optional<std::vector<uint8_t>> image = ReadImageRecords(
      file, [] {}, &reading);
  const bool accepted = image.has_value();
  const ImageObservation facts = ObserveImage(file);
  // File size is shown only for an existing regular file; otherwise the text omits it and the JSON
  // has null.
  const bool regular = facts.exists && facts.kind.empty();
  // A refused file counts 0 here; its partial count is reading.data_bytes, which the refused
  // branch prints instead.
  const int32_t data_bytes = accepted ? static_cast<int32_t>(image->size()) : 0;
  const int32_t blocks = BlockCount(data_bytes);

  std::string sha256;
  if (accepted) sha256 = Sha256Hex(*image);
  // The refusal is worked out only when refused; its null reason is never read otherwise.
  const Refusal refusal = accepted ? Refusal{nullptr, ""} : WhyRefused(file, facts, reading);
  const ExitStatus status = accepted ? ExitStatus::Finished : ExitStatus::File;
  const std::string warning = NoEndRecordWarning(reading);

  if (std::ostream* out = output.human) {
    *out << file;
    if (regular) *out << ": " << facts.size << " bytes";
    *out << "\n  records: " << RecordsText(reading) << "\n";
    if (accepted) {
      *out << "  data: " << data_bytes << " bytes, " << blocks << " blocks of " << kBlockSize
           << " bytes\n  SHA-256 of the data: " << sha256 << "\n";
    } else {
      *out << "  data read before the stop: " << reading.data_bytes << " bytes\n";
    }
    *out << "  the reader stopped at byte " << reading.offset << ": " << StopText(reading) << "\n";
    if (!warning.empty()) *out << "Warning: " << warning << ".\n";
    if (accepted) *out << "Accepted: an update would flash it.\n";
    *out << std::flush;
  }
  // This goes to failures even when human output is off.
  if (!accepted) *output.failures << "Refused (\"File Error\"): " << refusal.detail << '\n';

  if (output.json) {
    Json event = EventObject("check");
    Json image;
    image["path"] = AbsolutePath(file);
    // Unlike the "data" text line, this is the reader's count whether accepted or refused.
    image["data_bytes"] = reading.data_bytes;
    // Absent values are null rather than missing keys, so every check event has the same keys in
    // the same order.
    image["sha256"] = accepted ? Json(sha256) : Json(nullptr);
    event["image"] = image;
    event["file_bytes"] = regular ? Json(facts.size) : Json(nullptr);
    event["records"] = RecordsObject(reading);
    event["blocks"] = accepted ? Json(blocks) : Json(nullptr);
    event["block_size"] = kBlockSize;
    event["stopped_at"] = reading.offset;
    event["stop"] = StopName(reading);
    event["verdict"] = accepted ? "accepted" : "refused";
    event["reason"] = accepted ? Json(nullptr) : Json(refusal.reason);
    event["detail"] = accepted ? Json(nullptr) : Json(refusal.detail);
    event["warning"] = warning.empty() ? Json(nullptr) : Json(warning);
    event["exit_code"] = Code(status);
    output.json->Write(event);
  }
  return status;
}

}  // namespace osdflash::cli
