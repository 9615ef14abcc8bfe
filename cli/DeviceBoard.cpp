/*
 * Keeps a numbered map of rows (label, status, bar, note) under one mutex and writes it in one of
 * two ways. On a terminal, each change redraws the whole block by moving the cursor up over the
 * lines drawn last time and clearing each line. Elsewhere, each change is printed as its own line
 * prefixed with the row's label. Update redraws at once for a status change, but at most every
 * kRedrawInterval for a moving bar, setting behind_ so Flush can catch up. Progress-only output
 * goes through WriteLatest, keyed on the board (or board and row), so a newer write can replace
 * one still pending.
 */
#include "cli/DeviceBoard.h"

#include <algorithm>
#include <sstream>

#include "headless/ConsoleReporter.h"
#include "update/QueuedStream.h"

namespace osdflash::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr size_t kStatusWidth = 18;  // "Programming ....." and a space

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

DeviceBoard::DeviceBoard(std::ostream& out, bool terminal, int columns, std::vector<std::string> labels)
    : out_(out), terminal_(terminal), width_(static_cast<size_t>(std::max(columns, 2) - 1)) {
  for (std::string& label : labels) {
    Row row;
    row.label = std::move(label);
    rows_.emplace(next_row_++, std::move(row));
  }
}

size_t DeviceBoard::AddRow(std::string label) {
  const std::lock_guard lock(mutex_);
  Row row;
  row.label = std::move(label);
  rows_.emplace(next_row_, std::move(row));
  if (terminal_) Redraw();
  // Returns the number the row was stored under, then advances the counter, so a number is never
  // handed out twice even after Retire.
  return next_row_++;
}

void DeviceBoard::Retire(size_t row_number, const std::string& line) {
  const std::lock_guard lock(mutex_);
  rows_.erase(row_number);
  if (terminal_) {
    Redraw(&line);
  } else {
    out_ << line << '\n' << std::flush;
  }
}

std::string DeviceBoard::RowText(const Row& row, size_t label_width) const {
  // The label column is padded to the longest label plus two, e.g. labels "ttyACM0" and "ttyACM10"
  // give a 10-wide column; an empty status shows as "-".
  std::string text = Padded(row.label, label_width + 2) + Padded(row.status.empty() ? "-" : row.status, kStatusWidth);
  if (row.progress >= 0) text += ProgressBarText(row.progress, kBarWidth);
  if (!row.note.empty()) text += "  " + row.note;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void DeviceBoard::Redraw(const std::string* line, bool progress_only) {
  std::ostringstream board;
  // ESC[nF moves the cursor up n lines to column 1, so the block is overwritten where it stands.
  if (drawn_ > 0) board << "\x1b[" << drawn_ << 'F';  // to the start of the board's first line
  // A line above the board is written once and never redrawn: it may wrap.
  // It takes the place of a retired row, so the board never leaves lines behind.
  if (line) board << "\x1b[2K" << *line << '\n';
  size_t label_width = 0;
  for (const auto& [number, row] : rows_) label_width = std::max(label_width, row.label.size());
  for (const auto& [number, row] : rows_) board << "\x1b[2K" << RowText(row, label_width).substr(0, width_) << '\n';
  // A redraw of the same rows leaves the cursor where it found it: one still
  // waiting for the output may give way to a newer one.
  if (progress_only && !line && drawn_ == rows_.size()) {
    WriteLatest(out_, {this}, board.str());
  } else {
    out_ << board.str() << std::flush;
  }
  // Records how many lines are now on screen, so the next redraw moves up exactly that far, and
  // restarts the throttle clock.
  drawn_ = rows_.size();
  drawn_at_ = std::chrono::steady_clock::now();
  behind_ = false;
}

void DeviceBoard::Flush() {
  const std::lock_guard lock(mutex_);
  if (terminal_ && behind_) Redraw();
}

void DeviceBoard::Update(size_t row_number, const HeadlessWindow& window) {
  const int shown = window.ShownStatus();
  // A negative ShownStatus means no status is shown, giving an empty status.
  const std::string status = shown >= 0 ? StatusText(static_cast<Indicator>(shown)) : "";
  const int progress = window.IsVisible(Indicator::ImgProgressBar) ? window.ProgressPosition() : -1;

  const std::lock_guard lock(mutex_);
  const auto found = rows_.find(row_number);
  if (found == rows_.end()) return;
  Row& row = found->second;
  // Nothing visible changed: no output at all, and the throttle clock is left alone.
  if (status == row.status && progress == row.progress) return;
  if (terminal_) {
    const bool status_changed = status != row.status;
    row.status = status;
    row.progress = progress;
    // E.g. a bar moving 10 ms after the last redraw is only stored and marked behind_; at 40 ms or
    // more, it is redrawn as a progress-only redraw.
    if (status_changed || std::chrono::steady_clock::now() - drawn_at_ >= kRedrawInterval) {
      Redraw(nullptr, !status_changed);
    } else {
      behind_ = true;
    }
    return;
  }
  // Without a terminal, an empty status and a hidden bar (-1) print nothing, but are still stored
  // below as the row's figures.
  if (status != row.status && !status.empty()) out_ << row.label << ": " << status << '\n' << std::flush;
  if (progress != row.progress && progress >= 0) {
    WriteLatest(out_, {this, row_number}, row.label + ": " + ProgressBarText(progress, kBarWidth) + '\n');
  }
  row.status = status;
  row.progress = progress;
}

void DeviceBoard::Note(size_t row_number, const std::string& text) {
  const std::lock_guard lock(mutex_);
  const auto found = rows_.find(row_number);
  if (found == rows_.end()) return;
  Row& row = found->second;
  row.note = text;
  if (terminal_) {
    Redraw();
  } else {
    out_ << row.label << ": " << text << '\n';
    out_.flush();
  }
}

}  // namespace osdflash::cli
