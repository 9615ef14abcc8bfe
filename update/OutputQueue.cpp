/*
 * Text goes through a State shared with one writer thread: callers lock and let Add queue, replace
 * or drop a piece, and the thread pops pieces in order and calls their sink outside the lock.
 * State is held by shared_ptr, so a detached thread can keep using it after the queue is gone. A
 * sink that fails marks its output gone and its waiting pieces are discarded. The destructor
 * drains, then joins the thread, or detaches it when draining timed out with a sink still holding
 * it.
 */
#include "update/OutputQueue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

namespace osdflash {

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { Kept, Latest, Droppable };

// sink indexes State::sinks; key matters only for Latest pieces.
struct Piece {
  size_t sink = 0;
  Kind kind = Kind::Kept;
  OutputQueue::Key key;
  std::string text;
};

}  // namespace

// Shared with the writing thread, which may outlive the queue when an output
// never takes its text (see ~OutputQueue).
struct OutputQueue::State {
  State(std::vector<Sink> sink_list, size_t bytes, LostNote note)
      : sinks(std::move(sink_list)),
        capacity(bytes),
        lost_note(std::move(note)),
        gone(sinks.size(), false),
        lost(sinks.size(), 0),
        dropped(sinks.size(), 0) {}

  // Set before the thread starts, read-only afterwards.
  const std::vector<Sink> sinks;
  const size_t capacity;
  const LostNote lost_note;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> waiting;
  // Counts the queued pieces plus the one in a sink, which is subtracted only after its write
  // returns.
  size_t waiting_bytes = 0;
  bool writing = false;  // a piece is in a sink
  // Drain measures its patience from here, so an output that still takes text keeps the wait
  // going.
  Clock::time_point last_written = Clock::now();
  std::vector<bool> gone;         // by sink: its output failed for good
  std::vector<uint64_t> lost;     // by sink: droppable pieces dropped since the last note
  std::vector<uint64_t> dropped;  // by sink: pieces that gave way since the start
  // Latest pieces that gave way since the start, by sink and key.
  std::map<std::tuple<size_t, uintptr_t, uint64_t>, uint64_t> replaced;
  bool ending = false;     // write what waits, then stop
  bool abandoned = false;  // stop after the piece in hand

  // The owner pointer as an integer gives the map an ordered key.
  static std::tuple<size_t, uintptr_t, uint64_t> ReplacedIndex(size_t sink, Key key) {
    return {sink, reinterpret_cast<uintptr_t>(key.owner), key.part};
  }

  // With mutex held.
  void Add(Piece piece) {
    if (gone[piece.sink]) return;
    // Full is judged before the new piece counts: with capacity 4096 and 4095 bytes waiting, any
    // piece is taken whole.
    const bool full = waiting_bytes >= capacity;
    if (full && piece.kind == Kind::Droppable) {
      ++lost[piece.sink];
      ++dropped[piece.sink];
      return;
    }
    if (full && piece.kind == Kind::Latest) {
      // Searching from the back replaces the newest waiting match; a piece already in a sink is
      // not in waiting and cannot be replaced.
      const auto same = std::find_if(waiting.rbegin(), waiting.rend(), [&](const Piece& other) {
        return other.kind == Kind::Latest && other.sink == piece.sink && other.key == piece.key;
      });
      if (same != waiting.rend()) {
        waiting_bytes -= same->text.size();
        // next(same).base() is the forward iterator to the element same names.
        waiting.erase(std::next(same).base());
        ++dropped[piece.sink];
        ++replaced[ReplacedIndex(piece.sink, piece.key)];
      }
    }
    // The note goes ahead of the first piece taken after a run of drops, so it stands where the
    // gap was.
    if (lost[piece.sink] > 0 && lost_note) {
      Piece note{piece.sink, Kind::Kept, {}, lost_note(lost[piece.sink])};
      waiting_bytes += note.text.size();
      waiting.push_back(std::move(note));
    }
    // Reset even without a lost_note, so a note never counts drops that came before an earlier
    // taken piece.
    lost[piece.sink] = 0;
    waiting_bytes += piece.text.size();
    waiting.push_back(std::move(piece));
  }
};

OutputQueue::OutputQueue(std::vector<Sink> sinks, size_t capacity, LostNote lost_note,
                         std::chrono::milliseconds patience)
    : patience_(patience),
      state_(std::make_shared<State>(std::move(sinks), capacity, std::move(lost_note))),
      thread_([state = state_] { Write(state); }) {}

OutputQueue::~OutputQueue() {
  const bool drained = Drain(patience_);
  bool held = false;
  {
    const std::lock_guard lock(state_->mutex);
    state_->ending = true;
    // After a timed-out drain the thread stops after its current piece instead of writing the
    // rest.
    state_->abandoned = !drained;
    held = state_->writing;
  }
  state_->changed.notify_all();
  // A thread stuck in a sink cannot be joined without hanging; its own copy of state keeps State
  // alive.
  if (held && !drained) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void OutputQueue::Put(size_t sink, std::string text) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->Add({sink, Kind::Kept, {}, std::move(text)});
  }
  state_->changed.notify_all();
}

void OutputQueue::PutLatest(size_t sink, Key key, std::string text) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->Add({sink, Kind::Latest, key, std::move(text)});
  }
  state_->changed.notify_all();
}

void OutputQueue::PutDroppable(size_t sink, std::string text) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->Add({sink, Kind::Droppable, {}, std::move(text)});
  }
  state_->changed.notify_all();
}

bool OutputQueue::Drain(std::chrono::milliseconds patience) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  // No deadline is computed, as adding the maximum duration to a time point would overflow.
  if (patience == kNoLimit) {
    state.changed.wait(lock, [&] { return state.waiting.empty() && !state.writing; });
    return true;
  }
  const Clock::time_point start = Clock::now();
  while (!state.waiting.empty() || state.writing) {
    // With patience 30 s, a write finishing 20 s after the start moves the deadline to 50 s.
    const Clock::time_point deadline = std::max(state.last_written, start) + patience;
    if (Clock::now() >= deadline) return false;
    state.changed.wait_until(lock, deadline);
  }
  return true;
}

uint64_t OutputQueue::Dropped(size_t sink) const {
  const std::lock_guard lock(state_->mutex);
  return state_->dropped[sink];
}

uint64_t OutputQueue::Dropped(size_t sink, Key key) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->replaced.find(State::ReplacedIndex(sink, key));
  return found == state_->replaced.end() ? 0 : found->second;
}

void OutputQueue::Write(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    // Wakes on new text or on ending; with ending set and nothing waiting it returns.
    state->changed.wait(lock, [&] { return state->ending || !state->waiting.empty(); });
    if (state->abandoned || state->waiting.empty()) return;
    Piece piece = std::move(state->waiting.front());
    state->waiting.pop_front();
    state->writing = true;
    // The sink runs unlocked so puts never wait on a slow output.
    lock.unlock();
    const bool written = state->sinks[piece.sink](piece.text);
    lock.lock();
    state->writing = false;
    state->waiting_bytes -= piece.text.size();
    state->last_written = Clock::now();
    // Marking the sink gone makes Add refuse its later pieces; what already waits for it is
    // dropped, keeping waiting_bytes in step.
    if (!written) {
      state->gone[piece.sink] = true;
      std::erase_if(state->waiting, [&](const Piece& other) {
        if (other.sink != piece.sink) return false;
        state->waiting_bytes -= other.text.size();
        return true;
      });
    }
    // Wakes Drain and the destructor, which wait on each finished write.
    state->changed.notify_all();
  }
}

OutputQueue::Sink OutputQueue::FdSink(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Blocks until the descriptor can take more, then retries the write; poll's result is not
        // checked.
        pollfd room{fd, POLLOUT, 0};
        (void)::poll(&room, 1, -1);
        continue;
      }
      // A return of 0 or any other error ends the output for good.
      return false;
    }
    return true;
  };
}

}  // namespace osdflash
