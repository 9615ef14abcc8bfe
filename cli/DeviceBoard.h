#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "headless/FlashRun.h"
#include "headless/HeadlessWindow.h"

namespace osdflash::cli {

// One line per transmitter while several updates run at once: the block of
// lines is redrawn in place on a terminal; otherwise each change is a plain
// line of its own, named after its device. Rows may come and go while it
// runs. Any thread may call it. Through a QueuedStream it never waits for
// the output: progress still waiting gives way to newer progress.
class DeviceBoard {
 public:
  // On a terminal, lines are cut to columns - 1 characters: a line that
  // wrapped would throw the redraw off. Rows 0, 1, ... for labels.
  DeviceBoard(std::ostream& out, bool terminal, int columns, std::vector<std::string> labels = {});

  // A row at the bottom of the board; its number.
  size_t AddRow(std::string label);
  // The row leaves the board; line stays, above the board on a terminal.
  void Retire(size_t row, const std::string& line);

  // What row's window shows now; draws only what changed. On a terminal a
  // new status is drawn at once, a moving bar at most every kRedrawInterval:
  // faster than that a terminal shows nothing more, it only costs the machine.
  void Update(size_t row, const HeadlessWindow& window);
  void Note(size_t row, const std::string& text);
  // Draws what the last updates left for a later redraw.
  void Flush();

  static constexpr std::chrono::milliseconds kRedrawInterval{40};

 private:
  struct Row {
    std::string label;
    std::string status;
    int progress = -1;  // -1: no bar
    std::string note;
  };

  std::string RowText(const Row& row, size_t label_width) const;
  // With mutex_ held: the board drawn again, below line when one is given.
  // progress_only: no status changed, so a newer redraw may replace it while
  // the output is held.
  void Redraw(const std::string* line = nullptr, bool progress_only = false);

  std::ostream& out_;
  const bool terminal_;
  const size_t width_;
  std::mutex mutex_;
  std::map<size_t, Row> rows_;  // on the board, by number
  size_t next_row_ = 0;
  size_t drawn_ = 0;  // the board's lines on the terminal
  std::chrono::steady_clock::time_point drawn_at_{};
  bool behind_ = false;  // a figure changed since the last redraw
};

// Shows one update on its row of a board; with no board, nothing.
class BoardObserver : public FlashObserver {
 public:
  BoardObserver(DeviceBoard* board, size_t row) : board_(board), row_(row) {}
  void Pumped(const HeadlessWindow& window) override {
    if (board_) board_->Update(row_, window);
  }
  void Note(const std::string& text) override {
    if (board_) board_->Note(row_, text);
  }

 private:
  DeviceBoard* board_;
  size_t row_;
};

}  // namespace osdflash::cli
