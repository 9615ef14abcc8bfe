#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tools/cli/FlashRun.h"
#include "update/HeadlessWindow.h"

namespace osdflash::cli {

// One line per transmitter while several updates run at once: the block of
// lines is redrawn in place on a terminal; otherwise each change is a plain
// line of its own, named after its device. Any thread may call it.
class DeviceBoard {
 public:
  // On a terminal, lines are cut to columns - 1 characters: a line that
  // wrapped would throw the redraw off.
  DeviceBoard(std::ostream& out, bool terminal, int columns, std::vector<std::string> labels);

  // What row's window shows now; draws only what changed.
  void Update(size_t row, const HeadlessWindow& window);
  void Note(size_t row, const std::string& text);

 private:
  struct Row {
    std::string label;
    std::string status;
    int progress = -1;  // -1: no bar
    std::string note;
  };

  std::string RowText(const Row& row) const;
  void Redraw();  // with mutex_ held

  std::ostream& out_;
  const bool terminal_;
  const size_t width_;
  size_t label_width_ = 0;
  std::mutex mutex_;
  std::vector<Row> rows_;
  bool drawn_ = false;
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
