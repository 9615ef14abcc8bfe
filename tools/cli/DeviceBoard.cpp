/*
 * Keeps one text row per device and writes the rows either as a block redrawn in place with ANSI
 * escapes on a terminal, or as plain lines prefixed with the label. Update and Note change a row
 * under the mutex and then draw. RowText lays a row out in columns: the label padded to the widest
 * label plus two, the status padded to 18, an optional bar, then the note.
 */
#include "tools/cli/DeviceBoard.h"

#include <algorithm>

#include "tools/console/ConsoleReporter.h"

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
    label_width_ = std::max(label_width_, label.size());
    Row row;
    row.label = std::move(label);
    rows_.push_back(std::move(row));
  }
}

std::string DeviceBoard::RowText(const Row& row) const {
  // An empty status shows as "-" so that the bar and note columns stay aligned.
  std::string text = Padded(row.label, label_width_ + 2) + Padded(row.status.empty() ? "-" : row.status, kStatusWidth);
  if (row.progress >= 0) text += ProgressBarText(row.progress, kBarWidth);
  if (!row.note.empty()) text += "  " + row.note;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void DeviceBoard::Redraw() {
  // Before the first draw there is nothing to go back over. After it, ESC[nF moves up over the
  // rows already drawn. Each row is erased with ESC[2K before it is rewritten, so a shorter row
  // leaves nothing behind. This depends on the row count never changing.
  if (drawn_) out_ << "\x1b[" << rows_.size() << 'F';  // to the start of the block's first line
  for (const Row& row : rows_) out_ << "\x1b[2K" << RowText(row).substr(0, width_) << '\n';
  drawn_ = true;
  out_.flush();
}

void DeviceBoard::Update(size_t row_index, const HeadlessWindow& window) {
  const int shown = window.ShownStatus();
  // A ShownStatus of -1 becomes an empty status, and a hidden bar becomes progress -1, matching
  // Row's defaults.
  const std::string status = shown >= 0 ? StatusText(static_cast<Indicator>(shown)) : "";
  const int progress = window.IsVisible(Indicator::ImgProgressBar) ? window.ProgressPosition() : -1;

  const std::lock_guard lock(mutex_);
  Row& row = rows_.at(row_index);
  // When neither value changed, nothing is written, so most pumps produce no output.
  if (status == row.status && progress == row.progress) return;
  if (terminal_) {
    row.status = status;
    row.progress = progress;
    Redraw();
    return;
  }
  // In plain mode, only a change to a non-empty status or a visible bar prints a line; a cleared
  // status or hidden bar is only stored.
  if (status != row.status && !status.empty()) out_ << row.label << ": " << status << '\n';
  if (progress != row.progress && progress >= 0)
    out_ << row.label << ": " << ProgressBarText(progress, kBarWidth) << '\n';
  row.status = status;
  row.progress = progress;
  out_.flush();
}

void DeviceBoard::Note(size_t row_index, const std::string& text) {
  const std::lock_guard lock(mutex_);
  Row& row = rows_.at(row_index);
  row.note = text;
  if (terminal_) {
    Redraw();
  } else {
    out_ << row.label << ": " << text << '\n';
    out_.flush();
  }
}

}  // namespace osdflash::cli
