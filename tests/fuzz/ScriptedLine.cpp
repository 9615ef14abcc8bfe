/*
 * Replays a script of device events as reads and logs every read that brought bytes, every write,
 * purge and close, with a clock moved only by Advance events.
 */
#include "tests/fuzz/ScriptedLine.h"

#include <algorithm>
#include <utility>

namespace osdflash::fuzz {

void ScriptedLine::Start(std::vector<LineEvent> script) {
  script_ = std::move(script);
  next_ = 0;
  waiting_.clear();
  now_ms_ = 0;
  calls_.clear();
}

int ScriptedLine::Read(uint8_t* buffer, int length) {
  // A new event is taken only once the last one's bytes are all read; an Advance event moves the
  // clock and then offers its own bytes, usually none.
  if (waiting_.empty() && next_ < script_.size()) {
    const LineEvent& event = script_[next_++];
    if (event.kind == LineEvent::Kind::Advance) now_ms_ += event.ms;
    waiting_ = event.bytes;
  }
  const auto taken = static_cast<ptrdiff_t>(std::min(static_cast<size_t>(length), waiting_.size()));
  // An empty read is not logged.
  if (taken == 0) return 0;
  std::copy(waiting_.begin(), waiting_.begin() + taken, buffer);
  calls_.push_back({LineCall::Kind::Read, {waiting_.begin(), waiting_.begin() + taken}});
  waiting_.erase(waiting_.begin(), waiting_.begin() + taken);
  return static_cast<int>(taken);
}

void ScriptedLine::Write(const uint8_t* buffer, int length) {
  calls_.push_back({LineCall::Kind::Write, {buffer, buffer + length}});
}

void ScriptedLine::PurgeInput() {
  waiting_.clear();
  calls_.push_back({LineCall::Kind::Purge, {}});
}

void ScriptedLine::Close() {
  waiting_.clear();
  calls_.push_back({LineCall::Kind::Close, {}});
}

}  // namespace osdflash::fuzz
