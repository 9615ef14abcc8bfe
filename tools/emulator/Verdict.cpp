/*
 * Reports a Verdict. Summary gives one line on the ending, the image and fcDone, then one line for
 * each misbehaviour and each note. SaveImage writes only the announced image to a file, replacing
 * what was there.
 */
#include "tools/emulator/Verdict.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace osdflash::emulator {

const char* EndingName(Ending ending) {
  switch (ending) {
    case Ending::Running: return "running";
    case Ending::Completed: return "completed";
    case Ending::HungUp: return "hung up";
    case Ending::HostSilent: return "host went silent";
    case Ending::Stopped: return "stopped";
  }
  // Only a value outside the enumerators gets here.
  return "?";
}

std::span<const uint8_t> Verdict::Image() const {
  // Example: 1000 announced and 600 received gives 600 bytes. Padding received past the announced
  // length is left out.
  return std::span(received).first(std::min<size_t>(received.size(), announced_length));
}

std::string Verdict::Summary() const {
  std::ostringstream text;
  text << "dialogue " << EndingName(ending) << "; ";
  if (size_announced) {
    text << "image " << announced_length << " bytes announced, " << received.size() << " received in " << data_frames
         << " data frames, " << (image_intact ? "intact" : "NOT intact");
  } else {
    text << "no image size announced";
  }
  text << "; fcDone "
       << (done_sent ? (done_acknowledged ? "sent and acknowledged" : "sent, not acknowledged") : "not sent") << '\n';
  for (const auto& line : misbehaviour) text << "host misbehaved: " << line << '\n';
  for (const auto& line : notes) text << "note: " << line << '\n';
  return text.str();
}

bool SaveImage(const Verdict& verdict, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto image = verdict.Image();
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  out.close();
  // Checked after close, so a failed open, write or flush all give false.
  return !out.fail();
}

}  // namespace osdflash::emulator
