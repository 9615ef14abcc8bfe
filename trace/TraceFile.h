#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "update/OutputQueue.h"

namespace osdflash {

// The file a wire trace goes to. Several updates side by side may share it:
// each line reaches the file whole, in the order written, so a trace cut
// short by a pulled plug ends with the last line. The lines are written by a
// thread of the file's own: a slow disk or a pipe nobody reads never holds
// up an update. Should the file fall far behind, wire lines are dropped and
// a line says how many; the other lines always reach it.
class TraceFile {
 public:
  // Creates or empties path and writes the heading, naming program and the
  // time in UTC: the file, or null with error set to the reason.
  static std::unique_ptr<TraceFile> Create(const std::string& path, std::string_view program, std::string& error);

  // Microseconds since the file was created.
  int64_t Micros() const;
  // Writes text and a newline; never dropped: headings, ends, what a
  // program adds about the run.
  void WriteLine(std::string_view text);
  // The same for a line of what went over the wire, which may be dropped.
  void WriteWireLine(std::string_view text);
  // Waits until every line written so far is in the file (or the file has
  // taken nothing for OutputQueue::kDrainPatience): true when they all are.
  bool Flush();
  // "2026-12-14T02:30:00Z": the time now, as the heading gives it.
  static std::string UtcNow();

 private:
  explicit TraceFile(OutputQueue::Sink sink);

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  OutputQueue queue_;
};

}  // namespace osdflash
