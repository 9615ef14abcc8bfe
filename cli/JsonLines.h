#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace osdflash::cli {

// Keys stay in the order they were set: "time" and "event" lead every line.
using Json = nlohmann::ordered_json;

// --json: one JSON object a line on a stream. Any thread may write; a line
// is written whole, so updates side by side never interleave theirs.
class JsonLines {
 public:
  explicit JsonLines(std::ostream& out) : out_(out) {}

  void Write(const Json& object);
  // A line that a newer one with the same key may replace while the output
  // is held (progress; see OutputQueue::PutLatest).
  void WriteLatest(const Json& object, uint64_t key);
  // The "event" of the last line written; empty before the first.
  std::string LastEvent();
  // The lines written with WriteLatest that a newer one took the place of
  // while the output was held: those with key, or all of them.
  uint64_t Dropped(uint64_t key) const;
  uint64_t Dropped() const;

 private:
  std::string Line(const Json& object);

  std::ostream& out_;
  std::mutex mutex_;
  std::string last_event_;
};

// "2024-05-01T09:30:12.345Z": UTC, ISO 8601, milliseconds.
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// A file name as given, made absolute: a log read later elsewhere still says
// which file.
std::string AbsolutePath(const std::string& file);

// An event's first fields: the time now and what happened.
Json EventObject(const char* event);

}  // namespace osdflash::cli
