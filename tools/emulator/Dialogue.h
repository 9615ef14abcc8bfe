#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/emulator/EmulatorOptions.h"
#include "tools/emulator/OutputShaper.h"
#include "tools/emulator/Verdict.h"
#include "tools/emulator/WireFrame.h"

namespace osdflash::emulator {

// How the host's time may pass while the device is where it is: what a test's
// clock for the host keeps to (PacedClock), so that a busy machine cannot run
// out a reply window or a watchdog period the device does not mean to.
struct HostPace {
  enum class Kind {
    Still,    // the device owes the host a frame, or is about to send one
    Planned,  // the device sends its next frame after a planned delay
    Free,     // the device has nothing to say until the host sends again
    Held,     // the device waits to be released (hold_after_blocks): still, however long
  };
  Kind kind = Kind::Still;
  uint64_t plan = 0;  // Planned: which plan, so that a clock sees a new one
  int delay_ms = 0;   // Planned: how long after it was made it falls due

  bool operator==(const HostPace&) const = default;
};

// The transmitter's side of one update: answers the host's commands, leads
// the transfer with its requests, checks every frame the host sends and
// writes down what it concludes in a Verdict. Holds no descriptor and no
// thread; whoever runs it feeds it the host's frames and the passing time.
class Dialogue {
 public:
  // Where the dialogue's frames go.
  class Output {
   public:
    virtual ~Output() = default;
    // Frames that leave in one write, in order. True when they reach the
    // line whole (see OutputShaper::Write).
    virtual bool Send(std::vector<OutgoingFrame> frames) = 0;
    // Close the line once everything sent so far is out.
    virtual void HangUp() = 0;
  };

  Dialogue(const EmulatorOptions& options, Output& output, Verdict& verdict);

  void OnHostInput(const WireFrameReader::Event& event, Clock::time_point now);
  // Runs what is due by now: delayed answers and requests, the bounded waits.
  void RunDue(Clock::time_point now);
  // When RunDue next has something to do; nothing when only the host can move on.
  std::optional<Clock::time_point> NextDue() const;

  // In the transfer, asking for the image (not yet at fcDone).
  bool Asking() const { return phase_ == Phase::Transfer; }
  // Sends the oldest request the host has not answered again, if any and
  // no block is being programmed; the host's silence still counts from its
  // last frame.
  void AskAgain(Clock::time_point now);

  HostPace Pace() const;
  // Waiting at hold_after_blocks until Release.
  bool Holding() const { return holding_; }
  void Release(Clock::time_point now);

 private:
  enum class Phase { Idle, Started, Transfer, DoneSent, Over };
  struct Request {
    std::array<uint8_t, 4> bytes;
    uint16_t size;
    int index;
    bool host_acked = false;
    bool sent_whole = true;  // left in one clean piece: the host must have seen it
  };
  struct Timer {
    Clock::time_point due;
    int delay_ms;
    uint64_t plan;
    bool sends;  // ends in a frame to the host, rather than in a verdict
    std::function<void(Clock::time_point)> action;
  };

  void OnFrame(const WireFrame& frame, Clock::time_point now);
  void OnImageSize(const WireFrame& frame, Clock::time_point now);
  void OnHostAck(const WireFrame& frame);
  void OnData(const WireFrame& frame, Clock::time_point now);
  void TakeData(const WireFrame& frame, Clock::time_point now);
  // Data that answers a later request than the first one waiting: the ones
  // before it never reached the host whole, if they went out spoiled or cut.
  void ForgetRequestsTheHostMissed(std::span<const uint8_t> payload);
  void Resent(Clock::time_point now);
  void AcknowledgeBlock(int block, Clock::time_point now);

  bool Hears(uint8_t command) const;
  OutgoingFrame Answer(uint8_t command);
  // Sends answer, then what comes next in the transfer: joined to it in one
  // write, delay_ms later, or once released (hold).
  void AnswerThenContinue(OutgoingFrame answer, bool join, int delay_ms, bool hold, Clock::time_point now);
  bool WantsNext() const;
  std::vector<OutgoingFrame> NextFrames(Clock::time_point now);
  OutgoingFrame NextRequest();
  static OutgoingFrame RequestFrame(const Request& request);
  OutgoingFrame Done(Clock::time_point now);
  void AwaitDoneAck(Clock::time_point now);
  void Send(std::vector<OutgoingFrame> frames, Clock::time_point now);
  void HangUp();
  void Finish(Ending ending);

  uint64_t Asked() const;
  // The whole announced image and the extra requests have been asked for.
  bool AllAsked() const;
  bool ContinuesImage(std::span<const uint8_t> data) const;
  void CheckContent(std::span<const uint8_t> data, int index);
  void RefreshIntact();
  void Misbehaved(std::string what);
  void Note(std::string what);
  void At(Clock::time_point now, int delay_ms, bool sends, std::function<void(Clock::time_point)> action);
  void OnHostEvent(const WireFrameReader::Event& event, Clock::time_point now);

  const EmulatorOptions& options_;
  Output& output_;
  Verdict& verdict_;

  Phase phase_ = Phase::Idle;
  std::deque<Request> outstanding_;
  int requests_sent_ = 0;
  int extra_requests_sent_ = 0;
  int answers_sent_ = 0;
  int frames_sent_ = 0;
  std::array<uint8_t, 2> last_id_{};
  std::vector<uint8_t> last_data_frame_;
  bool programming_ = false;
  bool stuck_ = false;  // stopped acknowledging data
  bool hung_up_ = false;
  bool done_whole_ = true;  // fcDone reached the line whole
  std::vector<Timer> timers_;
  uint64_t plans_made_ = 0;
  int writes_ = 0;                // Send and HangUp calls
  bool left_unanswered_ = false;  // the last host frame got no answer, now or planned, on purpose
  bool holding_ = false;
  bool heard_host_ = false;
  Clock::time_point last_activity_{};
  std::mt19937_64 rng_;
};

}  // namespace osdflash::emulator
