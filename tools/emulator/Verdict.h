#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace osdflash::emulator {

using Clock = std::chrono::steady_clock;

// One thing that crossed the line, as the emulated device saw it.
struct LogEntry {
  // When a host frame was read, or when a device frame was handed to the
  // line (shaping faults may hold its bytes back a little longer).
  Clock::time_point at;
  bool from_host = false;
  // The frame's bytes; for junk and malformed input, the bytes themselves.
  std::vector<uint8_t> bytes;
  // For a host frame, "fcStart" or what was wrong with it ("checksum failure",
  // "stray bytes", ...); for a device frame, what was sent
  // ("fcDeviceAck(fcStart)", "garbled fcDataRequest", "junk", ...).
  std::string what;
  // Whether the bytes form a clean frame, so that Code() means something.
  bool frame = false;

  uint8_t Code() const { return frame ? bytes[3] : 0; }
};

enum class Ending {
  Running,     // the dialogue has not ended
  Completed,   // fcDone was sent and the wait for its acknowledgement is over
  HungUp,      // the device hung up, as told to
  HostSilent,  // the host went quiet for the give-up time mid-dialogue
  Stopped,     // stopped from outside before any of the above
};

const char* EndingName(Ending ending);

// What the device concludes about one update.
struct Verdict {
  Ending ending = Ending::Running;
  Clock::time_point hung_up_at{};  // when the line went down (Ending::HungUp)
  bool size_announced = false;
  uint32_t announced_length = 0;
  // Every data byte received, in order, padding past the announced length included.
  std::vector<uint8_t> received;
  int data_frames = 0;  // data frames taken as answers to requests
  bool done_sent = false;
  bool done_acknowledged = false;
  // The announced length arrived, equal to the expected image when one was
  // given, with only zeros past it.
  bool image_intact = false;
  // Whatever the host did that it should not have; empty for a correct host.
  std::vector<std::string> misbehaviour;
  // What the device tolerated (a lost host acknowledgement, a resent frame).
  std::vector<std::string> notes;

  bool HostBehaved() const { return misbehaviour.empty(); }
  // The whole update ran and the firmware arrived as it should.
  bool Succeeded() const { return ending == Ending::Completed && done_acknowledged && image_intact && HostBehaved(); }
  // The announced image: the first announced_length bytes received.
  std::span<const uint8_t> Image() const;
  std::string Summary() const;
};

// Writes the image received to path; false when it cannot.
bool SaveImage(const Verdict& verdict, const std::string& path);

}  // namespace osdflash::emulator
