#pragma once

#include <array>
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
    std::function<void(Clock::time_point)> action;
  };

  void OnFrame(const WireFrame& frame, Clock::time_point now);
  void OnImageSize(const WireFrame& frame, Clock::time_point now);
  void OnHostAck(const WireFrame& frame);
  void OnData(const WireFrame& frame, Clock::time_point now);
  void TakeData(const WireFrame& frame, Clock::time_point now);
  void Resent(Clock::time_point now);
  void AcknowledgeBlock(int block, Clock::time_point now);

  bool Hears(uint8_t command) const;
  OutgoingFrame Answer(uint8_t command);
  // Sends answer, then what comes next in the transfer: joined to it in one
  // write, or delay_ms later.
  void AnswerThenContinue(OutgoingFrame answer, bool join, int delay_ms, Clock::time_point now);
  bool WantsNext() const;
  std::vector<OutgoingFrame> NextFrames(Clock::time_point now);
  OutgoingFrame NextRequest();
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
  void At(Clock::time_point due, std::function<void(Clock::time_point)> action);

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
  bool heard_host_ = false;
  Clock::time_point last_activity_{};
  std::mt19937_64 rng_;
};

}  // namespace osdflash::emulator
