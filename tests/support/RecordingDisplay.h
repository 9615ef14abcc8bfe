/*
 * A StatusDisplay that records each call as a line in calls, such as "hide " plus the indicator's
 * name or "progress 40", and also keeps the latest state of each field, so a test can check both
 * the end state and the order of changes.
 */
#pragma once

#include <string>
#include <vector>

#include "update/StatusDisplay.h"

namespace osdflash::testing {

// Keeps every indicator's state and the order of the calls that changed it.
class RecordingDisplay : public StatusDisplay {
 public:
  void SetVisible(Indicator indicator, bool is_visible) override {
    visible[static_cast<int>(indicator)] = is_visible;
    calls.push_back(std::string(is_visible ? "show " : "hide ") + IndicatorName(indicator));
  }
  void SetProgressPosition(int position) override {
    // Keeps every position in call order, not only the last one.
    progress.push_back(position);
    calls.push_back("progress " + std::to_string(position));
  }
  void SetTimerEnabled(bool enabled) override {
    timer_enabled = enabled;
    calls.push_back(enabled ? "timer on" : "timer off");
  }
  void SetUpdatePanelBlack() override {
    panel_black = true;
    calls.push_back("panel black");
  }

  bool IsVisible(Indicator indicator) const { return visible[static_cast<int>(indicator)]; }

  bool visible[kIndicatorCount] = {};
  std::vector<int> progress;
  bool timer_enabled = false;
  bool panel_black = false;
  std::vector<std::string> calls;
};

}  // namespace osdflash::testing
