/*
 * Maps each indicator to its name and status text, and builds the display's combined operations
 * from the single SetVisible hook a concrete display supplies.
 */
#include "update/StatusDisplay.h"

namespace osdflash {

const char* IndicatorName(Indicator indicator) {
  switch (indicator) {
    case Indicator::ConnectionFailImage: return "ConnectionFailImage";
    case Indicator::COMOverImage: return "COMOverImage";
    case Indicator::FileErrorImage: return "FileErrorImage";
    case Indicator::DeviceErrorImage: return "DeviceErrorImage";
    case Indicator::CommuFailImage: return "CommuFailImage";
    case Indicator::ProgramFailImage: return "ProgramFailImage";
    case Indicator::Over200Image: return "Over200Image";
    case Indicator::ProgrammingImage: return "ProgrammingImage";
    case Indicator::ConnectedImage: return "ConnectedImage";
    case Indicator::FinishedImage: return "FinishedImage";
    case Indicator::RedLedImage: return "RedLedImage";
    case Indicator::GreenLedImage: return "GreenLedImage";
    case Indicator::ImgProgressBar: return "ImgProgressBar";
    case Indicator::StartCommuImage: return "StartCommuImage";
  }
  // A value outside the enumerators falls out of the switch and gets an empty name.
  return "";
}

const char* StatusText(Indicator indicator) {
  switch (indicator) {
    case Indicator::ConnectionFailImage: return "Connection Fail";
    case Indicator::COMOverImage: return "COM No. Overflow";
    case Indicator::FileErrorImage: return "File Error";
    case Indicator::DeviceErrorImage: return "Device Error";
    case Indicator::CommuFailImage: return "Commu. Fail";
    case Indicator::ProgramFailImage: return "Programming Fail";
    case Indicator::Over200Image: return "(Over 200)";
    case Indicator::ProgrammingImage: return "Programming .....";
    case Indicator::ConnectedImage: return "Connected";
    case Indicator::FinishedImage: return "Finished";
    // The lamps, the bar and the Update picture take this branch.
    default: return "";
  }
}

void StatusDisplay::HideAllStatusImages() {
  // Relies on the ten status pictures being the first enumerators, so casting 0 to 9 gives
  // ConnectionFailImage through FinishedImage.
  for (int i = 0; i < kStatusImageCount; ++i) SetVisible(static_cast<Indicator>(i), false);
}

void StatusDisplay::ShowStatus(Indicator picture) {
  HideAllStatusImages();
  // Afterwards this is the only status picture showing; the lamps, the bar and the timer are left
  // as they were.
  SetVisible(picture, true);
}

void StatusDisplay::SetLamp(Lamp lamp) {
  const bool red = lamp == Lamp::Red;
  // Showing the new lamp before hiding the other means there is no step at which both lamps are
  // hidden.
  SetVisible(red ? Indicator::RedLedImage : Indicator::GreenLedImage, true);
  SetVisible(red ? Indicator::GreenLedImage : Indicator::RedLedImage, false);
}

}  // namespace osdflash
