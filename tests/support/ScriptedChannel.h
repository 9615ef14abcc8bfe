#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "link/Host.h"
#include "port/PortChannel.h"
#include "port/PortCount.h"
#include "port/PortResult.h"

namespace osdflash::testing {

// A line scripted by the test in place of a port. Each write is recorded
// with the time it was made and brings the next queued reply in; a wait with
// nothing to read moves the clock on by all it was allowed, so a reply window
// runs out in clock ticks and no real time passes.
class ScriptedChannel : public PortChannel {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Sent {
    int64_t at_ms;
    Bytes bytes;
  };

  PortCount Write(const uint8_t* bytes, int length) override {
    sent.push_back({now_ms, Bytes(bytes, bytes + length)});
    if (!replies.empty()) {
      arrived.insert(arrived.end(), replies.front().begin(), replies.front().end());
      replies.pop_front();
    }
    return PortCount::Bytes(length);
  }

  PortCount Read(uint8_t* buffer, int length) override {
    const auto count = std::min(static_cast<size_t>(length), arrived.size());
    std::copy_n(arrived.begin(), count, buffer);
    arrived.erase(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(count));
    return PortCount::Bytes(static_cast<int>(count));
  }

  PortResult Purge() override {
    arrived.clear();
    return PortResult::Ok;
  }

  void WaitForInput(int max_ms) override {
    if (arrived.empty()) now_ms += max_ms;
  }

  bool HungUp() const override { return hung_up; }

  // The clock a test host reads this line's time from.
  MillisecondClock Clock() {
    return [this] { return now_ms; };
  }

  std::deque<Bytes> replies;  // what each write brings in, in turn; nothing once they are used up
  Bytes arrived;              // waiting to be read
  std::vector<Sent> sent;
  int64_t now_ms = 0;
  bool hung_up = false;
};

}  // namespace osdflash::testing
