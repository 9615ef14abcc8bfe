#pragma once

#include <QWidget>
#include <array>

#include "ui/QtHost.h"
#include "update/Session.h"
#include "update/StatusDisplay.h"

class QFrame;
class QLabel;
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

  Session& session() { return session_; }
  QtHost& host() { return host_; }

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

 private:
  void BuildControls();
  PictureControl* AddPicture(const char* name, const char* artwork, const QRect& box, QWidget* parent);
  void OnClick(PictureControl* picture, void (TProgramR8W::*handler)());
  void ExplainFailure();

  QtHost host_;
  Session session_;

  std::array<QWidget*, kIndicatorCount> indicators_{};
  ProgressBarControl* progress_bar_ = nullptr;
  QFrame* update_panel_ = nullptr;
  QTimer* system_timer_ = nullptr;
};

}  // namespace osdflash
