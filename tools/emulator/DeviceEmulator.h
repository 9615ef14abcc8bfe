#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "port/UniqueFd.h"
#include "tools/emulator/DeviceLine.h"
#include "tools/emulator/Dialogue.h"
#include "tools/emulator/EmulatorOptions.h"
#include "tools/emulator/LineSetup.h"
#include "tools/emulator/OutputShaper.h"
#include "tools/emulator/Verdict.h"
#include "tools/emulator/WireFrame.h"

namespace osdflash::emulator {

// The video transmitter on a pseudo-terminal (or on the terminal it is
// given), serving one update on a thread of its own from construction until
// Stop. Point the host at SlavePath().
//
// Every member function may be called from any thread.
class DeviceEmulator {
 public:
  // Throws std::system_error when the line cannot be set up.
  explicit DeviceEmulator(EmulatorOptions options = {}, LineSetup line = {});
  ~DeviceEmulator();
  DeviceEmulator(const DeviceEmulator&) = delete;
  DeviceEmulator& operator=(const DeviceEmulator&) = delete;

  // The pseudo-terminal's slave, or the terminal served.
  const std::string& SlavePath() const { return line_->Path(); }

  // Waits until the dialogue has ended (see Ending) or timeout has passed;
  // true when it has ended.
  bool WaitForEnd(std::chrono::milliseconds timeout);
  // WaitForEnd, then the verdict as it stands.
  Verdict WaitForVerdict(std::chrono::milliseconds timeout);
  // Waits until the host has sent count clean frames with this code.
  bool WaitForHostFrames(uint8_t code, int count, std::chrono::milliseconds timeout);

  // Takes in what the host has already written, stops serving and returns the
  // final verdict. The line stays up until destruction. Idempotent.
  Verdict Stop();

  Verdict CurrentVerdict() const;
  // Everything that crossed the line, in order.
  std::vector<LogEntry> Log() const;
  // The clean frames the host sent, optionally only those with one code.
  std::vector<LogEntry> HostFrames() const;
  std::vector<LogEntry> HostFrames(uint8_t code) const;

  // Puts bytes on the line exactly as given, outside the dialogue.
  void Inject(std::vector<uint8_t> bytes);

  // How the host's time may pass now (see HostPace). Besides the dialogue's
  // own view: bytes still queued for the line and a hang-up still to come
  // hold it still, a line that is down lets it run, and so does one no longer
  // read unless a frame is planned.
  HostPace Pace() const;
  // When the device last read a byte from the line or wrote one to it.
  Clock::time_point LastLineActivity() const;
  // Whether bytes the host wrote wait on the line for the device to read them.
  bool HostBytesWaiting() const;

  // EmulatorOptions::hold_after_blocks: whether the device waits there now,
  // waiting up to timeout for it; and ending the wait.
  bool WaitUntilHolding(std::chrono::milliseconds timeout);
  void Release();

 private:
  class Wire : public Dialogue::Output {
   public:
    explicit Wire(DeviceEmulator& emulator) : emulator_(emulator) {}
    bool Send(std::vector<OutgoingFrame> frames) override;
    void HangUp() override { emulator_.hang_up_pending_ = true; }

   private:
    DeviceEmulator& emulator_;
  };

  void Serve();
  void ReadHost();
  // stop_reading_after_frames reached: what the host sends is left unread.
  bool ReadingStopped() const;
  void WriteDue(Clock::time_point now);
  // Hangs up once everything sent has been read by the host; true when the
  // line is still up and waiting for that.
  bool HangUpWhenRead(Clock::time_point now);
  // Closes the line, or unplugs the gadget (LineSetup::unplug_file).
  void TakeLineDown();
  // The line can be read and written: not hung up, unplugged or gone.
  bool LineUp() const { return line_->IsUp() && !line_down_; }
  // keep_asking: asks again for what the device waits for, while it is not
  // reading the line and the host is there to be asked.
  void KeepAsking(Clock::time_point now);
  void Wake();

  const EmulatorOptions options_;
  const std::string unplug_file_;
  std::unique_ptr<DeviceLine> line_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: what other threads read, and what the dialogue touches.
  Verdict verdict_;
  std::vector<LogEntry> log_;
  std::vector<std::vector<uint8_t>> injected_;
  bool stop_requested_ = false;
  bool stopped_ = false;
  Wire wire_{*this};
  OutputShaper shaper_{options_};
  Dialogue dialogue_{options_, wire_, verdict_};
  std::deque<Segment> queue_;
  bool hang_up_pending_ = false;
  bool line_down_ = false;                               // unplugged, or gone from under us; our descriptor stays open
  Clock::time_point last_line_activity_ = Clock::now();  // the last byte read or written
  std::optional<Clock::time_point> hang_up_due_;         // when everything before the hang-up was written

  // Used by the serving thread only.
  WireFrameReader reader_;
  bool output_blocked_ = false;
  bool host_away_ = false;  // no host has the port open: the master polls as hung up
  int host_frames_heard_ = 0;
  std::optional<Clock::time_point> next_ask_;  // keep_asking: when the device asks again

  std::thread thread_;
};

}  // namespace osdflash::emulator
