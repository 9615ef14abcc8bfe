#pragma once

#include <QWidget>
#include <array>
#include <string>

#include "ui/QtHost.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"

class QFrame;
class QLabel;
class QMimeData;
class QTimer;

namespace osdflash {

class PictureControl;
class ProgressBarControl;
class Registry;
class SerialKit;

// The program's window: the title picture, the version label, the Update
// picture, the close and minimize pictures, the progress bar and the status
// line. It owns the update's session and is the display the core drives.
//
// Closing it only hides it, also in the middle of an update whose handler
// still runs below the current event; whoever created it destroys it once
// the event loop has ended.
class TProgramR8W : public QWidget, public StatusDisplay {
  Q_OBJECT

 public:
  TProgramR8W(SerialKit& kit, Registry& registry, QWidget* parent = nullptr);
  ~TProgramR8W() override;

  Session& session() { return session_; }
  QtHost& host() { return host_; }

  // The image file a click on Update flashes, in place of the default
  // ./OSDControllerImageFile_V1.3.bin; taken only before that click.
  void SetImageFile(const std::string& file);
  // The update's handler is running (between the click and its outcome).
  bool UpdateRuns() const { return update_runs_; }

  void SetVisible(Indicator indicator, bool visible) override;
  void SetProgressPosition(int position) override;
  void SetTimerEnabled(bool enabled) override;
  void SetUpdatePanelBlack() override;

  // Event handlers.
  void StartCommuImageClick();
  void SystemTimerTimer();
  void CloseImageClick();
  void MinimizeImageClick();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  PictureControl* AddPicture(const char* name, const char* artwork, const QRect& box, QWidget* parent);
  void OnClick(PictureControl* picture, void (TProgramR8W::*handler)());
  void ExplainFailure();
  void DescribeImageFile();
  void CloseByKey();
  // The one local file a drag carries, while a drop may still change the
  // file to flash; empty otherwise.
  QString DroppedFile(const QMimeData* data) const;

  // The window's kit, whose waits it wakes; the session sees only its ports.
  SerialKit& kit_;
  QtHost host_;
  Session session_;

  std::array<QWidget*, kIndicatorCount> indicators_{};
  ProgressBarControl* progress_bar_ = nullptr;
  QFrame* update_panel_ = nullptr;
  PictureControl* start_image_ = nullptr;
  QTimer* system_timer_ = nullptr;
  bool update_runs_ = false;
  bool update_had_focus_ = false;
};

}  // namespace osdflash
