#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "link/Host.h"

namespace osdflash::testing {

// A host for running the core headless: counts message pumps and can run a
// hook in them (a click, a close), reads the real clock, a clock of the
// test's or a script of readings, and records its pauses.
class TestHost : public Host {
 public:
  void ProcessMessages() override {
    ++pumps;
    if (on_pump) on_pump();
  }

  // The scripted readings in turn, the last one repeated; the clock's when
  // there is no script.
  int64_t Milliseconds() override {
    const size_t reading = clock_reads++;
    if (clock_script.empty()) return clock();
    return clock_script[std::min(reading, clock_script.size() - 1)];
  }

  int PumpIntervalMs() override { return pump_interval_ms; }

  void Sleep(int ms) override {
    sleeps.push_back(ms);
    if (real_sleep) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  int pumps = 0;
  size_t clock_reads = 0;
  std::vector<int64_t> clock_script;
  int pump_interval_ms = kShortPumpIntervalMs;
  MillisecondClock clock = SteadyMilliseconds;
  std::function<void()> on_pump;
  std::vector<int> sleeps;
  bool real_sleep = true;
};

}  // namespace osdflash::testing
