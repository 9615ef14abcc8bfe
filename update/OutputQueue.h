#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace osdflash {

// Text on its way to one or more outputs (standard output and error, a trace
// file), written in the order it was put by a thread of the queue's own. Who
// puts text never waits for a reader: a terminal held with Ctrl-S, a pipe
// whose reader pauses, a stalled ssh link or a slow disk cannot hold up an
// update that keeps the transmitter's time.
//
// Up to capacity bytes wait as they come. Beyond that, what a piece says
// decides:
//   - kept text (Put) still waits, however much there is: a status, advice,
//     a result is never lost, only late;
//   - a latest piece (PutLatest) takes the place of the last one still
//     waiting with the same key: of a progress bar only the newest counts;
//   - a droppable piece (PutDroppable) is dropped and counted, and the count
//     goes out in the words of lost_note before the next piece that is taken.
// Dropped tells how many pieces gave way, for a program to say so at its end.
//
// Hand-written: the logging libraries Debian ships (spdlog's asynchronous
// logger) block or drop by the queue's length, not by what a line says.
class OutputQueue {
 public:
  // Writes text whole to one output; false once that output is gone for good
  // (a reader that closed its pipe). What waits for it is then dropped.
  using Sink = std::function<bool(std::string_view text)>;
  // The line that says how many droppable pieces were dropped.
  using LostNote = std::function<std::string(uint64_t lost)>;
  // Which latest pieces stand for the same thing: an owner and a part of it.
  struct Key {
    const void* owner = nullptr;
    uint64_t part = 0;
    bool operator==(const Key&) const = default;
  };

  // How long the end waits for an output that takes nothing (see the destructor).
  static constexpr std::chrono::seconds kDrainPatience{30};
  // A patience that never runs out: the end waits until every output has
  // taken its text or is gone, however long that takes.
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();

  // patience: how long the end waits for an output that takes nothing.
  OutputQueue(std::vector<Sink> sinks, size_t capacity, LostNote lost_note = {},
              std::chrono::milliseconds patience = kDrainPatience);
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  // Drains for up to patience of an output taking nothing; what still
  // waits after that is given up, and the writing thread, if an output holds
  // it, is left to end with the process.
  ~OutputQueue();

  // Sinks are numbered in the order given. None of these waits for an output.
  void Put(size_t sink, std::string text);
  void PutLatest(size_t sink, Key key, std::string text);
  void PutDroppable(size_t sink, std::string text);

  // Waits until everything put has been written (or dropped for an output
  // that is gone), or until no output has taken anything for patience while
  // text waited: true in the first case. kNoLimit waits for the first.
  bool Drain(std::chrono::milliseconds patience);

  // The pieces put for sink that gave way while its output was held: latest
  // pieces a newer one took the place of, and droppable pieces dropped.
  uint64_t Dropped(size_t sink) const;
  // The latest pieces with key that a newer one took the place of.
  uint64_t Dropped(size_t sink, Key key) const;

  // write(2) on fd, whole: retries what a signal interrupts (EINTR) and waits
  // out a descriptor that another program made non-blocking (EAGAIN). The
  // descriptor stays open.
  static Sink FdSink(int fd);

 private:
  struct State;
  static void Write(const std::shared_ptr<State>& state);

  const std::chrono::milliseconds patience_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace osdflash
