/*
 * Writes JSON events one per line under a mutex, and formats the time and path fields the events
 * carry. Write sends its line out and flushes it at once. WriteLatest hands the line to
 * osdflash::WriteLatest under a key made of this object and the caller's number, so a newer line
 * with the same key may replace it. Both record the event name for LastEvent.
 */
#include "cli/JsonLines.h"

#include <time.h>

#include <cstdio>
#include <filesystem>

#include "update/QueuedStream.h"

namespace osdflash::cli {

std::string JsonLines::Line(const Json& object) {
  // Invalid UTF-8 in a file or port name must not end the run: it is replaced.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

void JsonLines::Write(const Json& object) {
  // The line is built before locking, so the lock covers only the write.
  const std::string line = Line(object);
  const std::lock_guard lock(mutex_);
  out_ << line << std::flush;
  // An object without an "event" key records an empty name.
  last_event_ = object.value("event", "");
}

void JsonLines::WriteLatest(const Json& object, uint64_t key) {
  const std::string line = Line(object);
  const std::lock_guard lock(mutex_);
  osdflash::WriteLatest(out_, {this, key}, line);
  last_event_ = object.value("event", "");
}

std::string JsonLines::LastEvent() {
  const std::lock_guard lock(mutex_);
  return last_event_;
}

uint64_t JsonLines::Dropped(uint64_t key) const { return DroppedPieces(out_, {this, key}); }

uint64_t JsonLines::Dropped() const { return DroppedPieces(out_); }

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  // floor rather than truncation keeps ms in 0 to 999 before the epoch: -1500 ms gives -2 s and
  // 500 ms.
  const time_t seconds = static_cast<time_t>(floor<std::chrono::seconds>(since_epoch).count());
  const auto ms = static_cast<int>(since_epoch.count() - int64_t{seconds} * 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return text;
}

std::string AbsolutePath(const std::string& file) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(file, error);
  // If the path cannot be made absolute, the name is returned as given.
  return error ? file : absolute.lexically_normal().string();
}

Json EventObject(const char* event) {
  Json object;
  object["time"] = UtcTimestamp(std::chrono::system_clock::now());
  object["event"] = event;
  return object;
}

}  // namespace osdflash::cli
