#pragma once

namespace osdflash {

// The window's indicators that the connect stage and the update sequence
// drive. The ten status pictures come first, in the order HideAllStatusImages
// hides them.
enum class Indicator {
  ConnectionFailImage,
  COMOverImage,
  FileErrorImage,
  DeviceErrorImage,
  CommuFailImage,
  ProgramFailImage,
  Over200Image,
  ProgrammingImage,
  ConnectedImage,
  FinishedImage,
  RedLedImage,
  GreenLedImage,
  ImgProgressBar,
  StartCommuImage,
};

inline constexpr int kStatusImageCount = 10;
inline constexpr int kIndicatorCount = 14;

const char* IndicatorName(Indicator indicator);
// The text a status picture shows ("Connected", "Programming Fail", ...); empty
// for the lamps, the bar and the Update picture.
const char* StatusText(Indicator indicator);

enum class Lamp { Red, Green };

// The indicator operations of the main window. Changes show when the caller
// next runs the message pump.
class StatusDisplay {
 public:
  virtual ~StatusDisplay() = default;

  virtual void SetVisible(Indicator indicator, bool visible) = 0;
  // The bar's range is 0..100; a larger position is accepted and shown full.
  virtual void SetProgressPosition(int position) = 0;
  // While enabled, SystemTimer ticks every 2000 ms.
  virtual void SetTimerEnabled(bool enabled) = 0;
  // The press effect turns the Update panel black; nothing turns it back.
  virtual void SetUpdatePanelBlack() = 0;

  // Hides the ten status pictures, in order; lamps, bar and timer keep their state.
  void HideAllStatusImages();
  // HideAllStatusImages, then the picture made visible.
  void ShowStatus(Indicator picture);
  // The lamp to show is made visible first, then the other one hidden.
  void SetLamp(Lamp lamp);
};

}  // namespace osdflash
