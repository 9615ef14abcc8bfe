/*
 * Plays the transmitter's half of one update as a sequence of phases: Idle, Started, Transfer,
 * DoneSent and Over. OnHostInput feeds each parsed host event to handlers chosen by frame code,
 * which check it against the phase and the options, answer through Answer and Send, and write
 * misbehaviours and notes into the shared Verdict. Requests go out in order into outstanding_, and
 * each data frame is matched against the front of that queue. Delayed steps (programming a block,
 * the gap before the next request, the wait for fcHostAck(fcDone)) are Timers that RunDue runs in
 * due order; Finish or HangUp clears them and ends the dialogue. Send and At bump counters, so
 * OnHostInput can tell whether a host frame was left unanswered, and Pace reports that to the
 * host's clock.
 */
#include "tools/emulator/Dialogue.h"

#include <algorithm>
#include <cstdio>

namespace osdflash::emulator {
namespace {

using std::chrono::milliseconds;

// Caps both verdict lists: misbehaviours get one "(and more)" entry when the cap is first passed,
// while further notes are dropped silently.
constexpr size_t kMaxMisbehaviours = 50;

// Uppercase two-digit hex separated by single spaces, e.g. {0x0A, 0xFF} gives "0A FF"; four chars
// hold a space, two digits and the terminator.
std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  char hex[4];
  for (uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", b);
    text += hex;
  }
  return text;
}

// Names a request by its zero-based send index, not by the id bytes on the wire, which
// repeat_id_at can make repeat.
std::string RequestName(int index) { return "request #" + std::to_string(index); }

}  // namespace

// options_, output_ and verdict_ are held by reference, so they must outlive the Dialogue; seeding
// rng_ from options makes the programming spread repeat for a given seed.
Dialogue::Dialogue(const EmulatorOptions& options, Output& output, Verdict& verdict)
    : options_(options), output_(output), verdict_(verdict), rng_(options.seed) {}

// Entries 0 to 49 are stored, the 51st call adds "(and more)" and later calls add nothing, so the
// list never grows past 51.
void Dialogue::Misbehaved(std::string what) {
  if (verdict_.misbehaviour.size() < kMaxMisbehaviours) {
    verdict_.misbehaviour.push_back(std::move(what));
  } else if (verdict_.misbehaviour.size() == kMaxMisbehaviours) {
    verdict_.misbehaviour.push_back("(and more)");
  }
}

void Dialogue::Note(std::string what) {
  if (verdict_.notes.size() < kMaxMisbehaviours) verdict_.notes.push_back(std::move(what));
}

// Every timer takes a fresh plan number, so OnHostInput sees that a plan was made and a pacing
// clock can tell one plan from the next.
void Dialogue::At(Clock::time_point now, int delay_ms, bool sends, std::function<void(Clock::time_point)> action) {
  timers_.push_back({now + milliseconds(delay_ms), delay_ms, ++plans_made_, sends, std::move(action)});
}

// Only timers that end in a frame pace the host, and the earliest of them is reported; the fcDone
// wait does not send, so it never shows as Planned.
HostPace Dialogue::Pace() const {
  if (phase_ == Phase::Over) return {HostPace::Kind::Free};
  const Timer* next = nullptr;
  for (const Timer& timer : timers_) {
    if (timer.sends && (!next || timer.due < next->due)) next = &timer;
  }
  if (next) return {HostPace::Kind::Planned, next->plan, next->delay_ms};
  // Only the host's reply window can move it on now.
  if (left_unanswered_) return {HostPace::Kind::Free};
  // Held lets the host's clock stand still however long the release takes; Still means the device
  // owes the host a frame.
  return {holding_ ? HostPace::Kind::Held : HostPace::Kind::Still};
}

// Does nothing unless holding; WantsNext is checked again because the phase or the outstanding
// requests may have changed while held.
void Dialogue::Release(Clock::time_point now) {
  if (!holding_) return;
  holding_ = false;
  if (WantsNext()) Send(NextFrames(now), now);
}

// Before the first host frame there is no give-up deadline, so the device waits for a host
// indefinitely.
std::optional<Clock::time_point> Dialogue::NextDue() const {
  if (phase_ == Phase::Over) return std::nullopt;
  std::optional<Clock::time_point> next;
  for (const Timer& timer : timers_) {
    if (!next || timer.due < *next) next = timer.due;
  }
  if (!next && heard_host_) next = last_activity_ + milliseconds(options_.give_up_ms);
  return next;
}

// Searches for the earliest timer again on each pass, because an action may add timers
// (AwaitDoneAck) or clear them all (Finish, HangUp). The action is moved out and erased before it
// runs, since a push_back inside it could reallocate timers_. Among equal due times, min_element
// picks the first, which is the one made earliest.
void Dialogue::RunDue(Clock::time_point now) {
  while (phase_ != Phase::Over) {
    auto due =
        std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
    if (due == timers_.end() || due->due > now) break;
    auto action = std::move(due->action);
    timers_.erase(due);
    action(now);
  }
  // Blames the host's silence only when no timer is pending, so programming or a planned pause
  // never counts against it; e.g. give_up_ms 5000 ends the dialogue on the first RunDue at or
  // after last activity plus 5000 ms.
  if (phase_ != Phase::Over && timers_.empty() && heard_host_ &&
      now >= last_activity_ + milliseconds(options_.give_up_ms)) {
    Note("the host sent nothing for " + std::to_string(options_.give_up_ms) + " ms");
    Finish(Ending::HostSilent);
  }
}

// Ends the dialogue without closing the line, unlike HangUp.
void Dialogue::Finish(Ending ending) {
  phase_ = Phase::Over;
  timers_.clear();
  verdict_.ending = ending;
}

// Sending also resets last_activity_, so the give-up wait counts from the device's last write as
// well as the host's.
void Dialogue::Send(std::vector<OutgoingFrame> frames, Clock::time_point now) {
  last_activity_ = now;
  ++writes_;
  left_unanswered_ = false;
  // frames_sent_ numbers frames across all writes from zero. E.g. with 3 frames already sent, a
  // write of two covers frames 3 and 4. If hang_up_at_frame is 4, only frame 3 goes out and then
  // the line hangs up.
  const int first = frames_sent_;
  frames_sent_ += static_cast<int>(frames.size());
  if (options_.hang_up_at_frame >= first && options_.hang_up_at_frame < frames_sent_) {
    // Unplugged just before that frame: what went before it still leaves.
    frames.resize(static_cast<size_t>(options_.hang_up_at_frame - first));
    if (!frames.empty()) output_.Send(std::move(frames));
    HangUp();
    return;
  }
  // The byte at offset 3 of each encoded frame is compared with the frame codes to find fcDone and
  // the requests in this write.
  const bool carries_done =
      std::any_of(frames.begin(), frames.end(), [](const OutgoingFrame& f) { return f.bytes[3] == code::kDone; });
  const auto requests = std::count_if(frames.begin(), frames.end(),
                                      [](const OutgoingFrame& f) { return f.bytes[3] == code::kDataRequest; });
  const bool whole = output_.Send(std::move(frames));
  if (carries_done) done_whole_ = whole;
  // NextRequest appends requests at the back of outstanding_, so the newest `requests` entries are
  // exactly the ones in this write, and only they get its wholeness.
  for (auto it = outstanding_.rbegin(); it != outstanding_.rend() && it - outstanding_.rbegin() < requests; ++it) {
    it->sent_whole = whole;
  }
}

// Counts as a write, so a host frame answered by hanging up is not marked unanswered. It sets no
// ending in the verdict.
void Dialogue::HangUp() {
  ++writes_;
  output_.HangUp();
  hung_up_ = true;
  phase_ = Phase::Over;
  timers_.clear();
}

// Any event counts as host activity, even a frame with a bad checksum or stray bytes.
void Dialogue::OnHostInput(const WireFrameReader::Event& event, Clock::time_point now) {
  heard_host_ = true;
  last_activity_ = now;
  // Snapshots of both counters: if handling the event neither wrote nor planned anything, the host
  // frame was left unanswered.
  const int writes = writes_;
  const uint64_t plans = plans_made_;
  OnHostEvent(event, now);
  // Whatever the reason (silence, a command it ignores, a block it will not
  // acknowledge, a frame it does not take): the host is left to its reply
  // window. A host acknowledgement wants no answer.
  const bool host_ack =
      event.kind == WireFrameReader::Event::Kind::Frame && WireFrame{event.bytes}.Code() == code::kHostAck;
  if (!host_ack && writes_ == writes && plans_made_ == plans) left_unanswered_ = true;
}

void Dialogue::OnHostEvent(const WireFrameReader::Event& event, Clock::time_point now) {
  using Kind = WireFrameReader::Event::Kind;
  switch (event.kind) {
    case Kind::Frame: OnFrame(WireFrame{event.bytes}, now); return;
    case Kind::ChecksumFailure: Misbehaved("sent a frame with a wrong checksum: " + Hex(event.bytes)); return;
    case Kind::BadTrailer: Misbehaved("sent a frame without CR LF at its end: " + Hex(event.bytes)); return;
    case Kind::BadLength: Misbehaved("sent a frame head with an impossible length: " + Hex(event.bytes)); return;
    case Kind::StrayBytes: Misbehaved("sent bytes outside any frame: " + Hex(event.bytes)); return;
  }
}

// silent mutes every command; ignored_commands mutes single codes.
bool Dialogue::Hears(uint8_t command) const {
  return !options_.silent && options_.ignored_commands.count(command) == 0;
}

// Every answer advances answers_sent_, re-answers included, so with wrong_echo_answers 2 the first
// two answers echo the command with its low bit flipped, e.g. 0x10 becomes 0x11.
OutgoingFrame Dialogue::Answer(uint8_t command) {
  const int number = answers_sent_++;
  if (options_.answer_with_device_info) {
    return {EncodeFrame(code::kDeviceInfo, kDeviceInfoPayload), "fcDeviceInfo"};
  }
  // Another command's code: what a device that mixed up its answers would echo.
  const uint8_t echo = number < options_.wrong_echo_answers ? static_cast<uint8_t>(command ^ 0x01) : command;
  const uint8_t payload[] = {echo};
  return {EncodeFrame(code::kDeviceAck, payload), std::string("fcDeviceAck(") + CodeName(echo) + ")"};
}

void Dialogue::OnFrame(const WireFrame& frame, Clock::time_point now) {
  const uint8_t command = frame.Code();
  // Once over, a frame is only noted when it can be explained by the hang-up or by a late
  // acknowledgement of an fcDone that was sent; anything else is misbehaviour.
  if (phase_ == Phase::Over) {
    // The host wrote it before the line went down, answering what it had
    // already received.
    if (hung_up_) {
      Note(std::string(CodeName(command)) + " arrived as the line went down");
      return;
    }
    const auto payload = frame.Payload();
    if (command == code::kHostAck && payload.size() == 1 && payload[0] == code::kDone && verdict_.done_sent) {
      Note("fcHostAck(fcDone) arrived after the dialogue had ended");
      return;
    }
    Misbehaved(std::string("sent ") + CodeName(command) + " after the update had ended");
    return;
  }
  switch (command) {
    case code::kProbe:
    case code::kStart:
      if (!frame.Payload().empty()) Misbehaved(std::string(CodeName(command)) + " with a payload");
      // Probe and Start are answered in Idle and Started only. fcStart moves the phase to Started,
      // even when it is already Started; fcProbe leaves the phase alone.
      if (phase_ == Phase::Transfer || phase_ == Phase::DoneSent) {
        Misbehaved(std::string("sent ") + CodeName(command) + " in the middle of the transfer");
        return;
      }
      // Checked after the misbehaviour checks, so an ignored command is still judged.
      if (!Hears(command)) return;
      if (command == code::kStart) phase_ = Phase::Started;
      Send({Answer(command)}, now);
      return;
    case code::kImageSize: OnImageSize(frame, now); return;
    case code::kHostAck: OnHostAck(frame); return;
    case code::kData: OnData(frame, now); return;
    default: Misbehaved(std::string("sent ") + CodeName(command) + ", which is no host frame"); return;
  }
}

void Dialogue::OnImageSize(const WireFrame& frame, Clock::time_point now) {
  const auto payload = frame.Payload();
  if (payload.size() != 4) {
    Misbehaved("fcImageSize with " + std::to_string(payload.size()) + " payload bytes");
    return;
  }
  // Little-endian, e.g. 00 10 00 00 gives 4096. Byte 3 is widened before the 24-bit shift, because
  // a shifted value of 0x80 or more would overflow int.
  const uint32_t length =
      payload[0] | (payload[1] << 8) | (payload[2] << 16) | (static_cast<uint32_t>(payload[3]) << 24);
  if (phase_ == Phase::Idle) {
    Misbehaved("sent fcImageSize before fcStart was answered");
    return;
  }
  if (!Hears(code::kImageSize)) return;
  // A repeated fcImageSize with the same length is taken as a lost answer and answered again; a
  // different length is refused without an answer.
  if (phase_ != Phase::Started) {
    if (length != verdict_.announced_length) {
      Misbehaved("announced " + std::to_string(length) + " bytes after announcing " +
                 std::to_string(verdict_.announced_length));
      return;
    }
    Note("fcImageSize came again (its answer was lost or spoiled); answered again");
    Send({Answer(code::kImageSize)}, now);
    return;
  }
  phase_ = Phase::Transfer;
  verdict_.size_announced = true;
  verdict_.announced_length = length;
  if (options_.expected_image && options_.expected_image->size() != length) {
    Misbehaved("announced " + std::to_string(length) + " bytes for an image of " +
               std::to_string(options_.expected_image->size()));
  }
  // With an announced length of 0 and no mismatching expected image, the image counts as intact
  // straight away.
  RefreshIntact();
  auto answer = Answer(code::kImageSize);
  // hang_up_after_blocks 0 hangs up right after the size is acknowledged, before any request.
  if (options_.hang_up_after_blocks == 0) {
    Send({std::move(answer)}, now);
    HangUp();
    return;
  }
  // Stall and hold at block 0 act on the first request. The first request joins the size answer
  // only when neither applies.
  const bool stall = options_.stall_after_blocks == 0;
  const bool hold = options_.hold_after_blocks == 0;
  AnswerThenContinue(std::move(answer), options_.size_ack_with_first_request && !stall && !hold,
                     stall ? options_.stall_ms : options_.request_gap_ms, hold, now);
}

void Dialogue::OnHostAck(const WireFrame& frame) {
  const auto payload = frame.Payload();
  if (payload.size() != 1) {
    Misbehaved("fcHostAck with " + std::to_string(payload.size()) + " payload bytes");
    return;
  }
  // Request acknowledgements are matched by order to the oldest unacknowledged request, not by id.
  if (payload[0] == code::kDataRequest) {
    auto waiting =
        std::find_if(outstanding_.begin(), outstanding_.end(), [](const Request& r) { return !r.host_acked; });
    if (waiting == outstanding_.end()) {
      Misbehaved("sent fcHostAck(fcDataRequest) with no request waiting for it");
      return;
    }
    waiting->host_acked = true;
    return;
  }
  if (payload[0] == code::kDone) {
    if (phase_ != Phase::DoneSent) {
      Misbehaved("sent fcHostAck(fcDone) before fcDone");
      return;
    }
    // The dialogue still ends Completed with requests unserved; whether that counts as
    // misbehaviour depends on whether the oldest request went out whole.
    if (!outstanding_.empty()) {
      const std::string unserved = "acknowledged fcDone before serving " + RequestName(outstanding_.front().index);
      // A request spoiled or cut on the way may never have reached the host.
      if (outstanding_.front().sent_whole) {
        Misbehaved(unserved);
      } else {
        Note(unserved + ", which went out spoiled or in pieces");
      }
    }
    verdict_.done_acknowledged = true;
    Finish(Ending::Completed);
    return;
  }
  Misbehaved(std::string("sent fcHostAck(") + CodeName(payload[0]) + "), for a frame the device never sends");
}

void Dialogue::OnData(const WireFrame& frame, Clock::time_point now) {
  if (phase_ != Phase::Transfer && phase_ != Phase::DoneSent) {
    Misbehaved("sent fcData before the transfer began");
    return;
  }
  // A byte-for-byte copy of the last data frame is taken as new data only if it echoes the front
  // request and its data fits the image at the current end; otherwise it is a resend. Ids can
  // repeat (repeat_id_at) and image content can repeat, so a copy alone does not prove a resend.
  const bool repeats_last = !last_data_frame_.empty() && frame.bytes == last_data_frame_;
  if (!outstanding_.empty()) {
    const auto payload = frame.Payload();
    if (!repeats_last) ForgetRequestsTheHostMissed(payload);
    const Request& front = outstanding_.front();
    const bool echoes_front =
        payload.size() >= 4 && std::equal(front.bytes.begin(), front.bytes.end(), payload.begin());
    if (repeats_last && (!echoes_front || !ContinuesImage(payload.subspan(4)))) {
      Resent(now);
      return;
    }
    TakeData(frame, now);
    return;
  }
  if (repeats_last) {
    Resent(now);
    return;
  }
  // Data with nothing outstanding that is no copy of the last frame is refused without an answer.
  Misbehaved("sent fcData with no request waiting");
}

// Finds the first outstanding request whose id and size bytes the payload echoes. Nothing happens
// when that is the front or none. Earlier requests are dropped only when none of them went out
// whole. E.g. #3 cut, #4 whole, and the data echoes #4: #3 is noted and dropped. If #3 had gone
// out whole it would stay, and TakeData would flag the mismatch.
void Dialogue::ForgetRequestsTheHostMissed(std::span<const uint8_t> payload) {
  if (payload.size() < 4) return;
  auto echoed = [&](const Request& r) { return std::equal(r.bytes.begin(), r.bytes.end(), payload.begin()); };
  const auto answered = std::find_if(outstanding_.begin(), outstanding_.end(), echoed);
  if (answered == outstanding_.begin() || answered == outstanding_.end()) return;
  if (std::any_of(outstanding_.begin(), answered, [](const Request& r) { return r.sent_whole; })) return;
  for (auto missed = outstanding_.begin(); missed != answered; ++missed) {
    Note(RequestName(missed->index) + " went out spoiled or in pieces; the host answered a later one");
  }
  outstanding_.erase(outstanding_.begin(), answered);
}

// While programming, the acknowledgement is already planned, so a repeat only gets a note. When
// stuck, it gets nothing. data_frames minus one is the zero-based number of the last frame taken.
void Dialogue::Resent(Clock::time_point now) {
  if (programming_) {
    Note("data frame #" + std::to_string(verdict_.data_frames - 1) + " came again while being programmed");
    return;
  }
  if (stuck_) return;
  Note("data frame #" + std::to_string(verdict_.data_frames - 1) +
       " came again (its acknowledgement was lost or spoiled); answered again");
  Send({Answer(code::kData)}, now);
}

// The front request is consumed whatever the checks find, and the data is appended even when
// wrong, so image_intact reflects what the host really sent.
void Dialogue::TakeData(const WireFrame& frame, Clock::time_point now) {
  const Request request = outstanding_.front();
  outstanding_.pop_front();
  const auto payload = frame.Payload();
  const std::string name = RequestName(request.index);
  if (!request.host_acked) {
    if (options_.require_host_ack) {
      Misbehaved("sent the data for " + name + " without fcHostAck(fcDataRequest) ahead of it");
    } else {
      Note("no fcHostAck(fcDataRequest) before the data for " + name + " (a purge can discard it)");
    }
  }
  if (payload.size() < 4) {
    Misbehaved("the data frame for " + name + " has " + std::to_string(payload.size()) + " payload bytes");
  } else if (!std::equal(request.bytes.begin(), request.bytes.end(), payload.begin())) {
    Misbehaved("the data frame for " + name + " echoes " + Hex(payload.first(4)) + ", the request was " +
               Hex(request.bytes));
  }
  // The data follows the 4 echoed request bytes; a payload of 4 bytes or fewer carries none.
  const auto data = payload.size() > 4 ? payload.subspan(4) : std::span<const uint8_t>();
  if (data.size() != request.size) {
    Misbehaved("the data frame for " + name + " carries " + std::to_string(data.size()) + " bytes, " +
               std::to_string(request.size) + " were asked for");
  }
  CheckContent(data, request.index);
  verdict_.received.insert(verdict_.received.end(), data.begin(), data.end());
  ++verdict_.data_frames;
  last_data_frame_ = frame.bytes;
  RefreshIntact();

  // block is the one-based count of data frames taken. A negative acknowledge_blocks never sticks;
  // with 3, the fourth block is never acknowledged and the transfer stays stuck.
  const int block = verdict_.data_frames;
  if (!Hears(code::kData) || (options_.acknowledge_blocks >= 0 && block > options_.acknowledge_blocks)) {
    stuck_ = true;
    return;
  }
  // Programming takes program_ms plus a uniform draw from 0 to program_spread_ms inclusive.
  const int spread =
      options_.program_spread_ms > 0 ? std::uniform_int_distribution<int>(0, options_.program_spread_ms)(rng_) : 0;
  // A total of zero or less acknowledges at once, with no programming window in which repeats are
  // only noted.
  if (options_.program_ms + spread <= 0) {
    AcknowledgeBlock(block, now);
    return;
  }
  programming_ = true;
  // The timer lives in timers_, which this Dialogue owns, so capturing this cannot outlive it.
  At(now, options_.program_ms + spread, true, [this, block](Clock::time_point at) {
    programming_ = false;
    AcknowledgeBlock(block, at);
  });
}

void Dialogue::AcknowledgeBlock(int block, Clock::time_point now) {
  auto ack = Answer(code::kData);
  if (options_.hang_up_after_blocks == block) {
    Send({std::move(ack)}, now);
    HangUp();
    return;
  }
  // Reached when fcDone went out behind the last request; the wait for fcHostAck(fcDone) starts
  // only once no request is left outstanding.
  if (phase_ == Phase::DoneSent) {
    Send({std::move(ack)}, now);
    if (outstanding_.empty()) AwaitDoneAck(now);
    return;
  }
  const bool stall = options_.stall_after_blocks == block;
  const bool hold = options_.hold_after_blocks == block;
  AnswerThenContinue(std::move(ack), options_.ack_with_next_request && !stall && !hold,
                     stall ? options_.stall_ms : options_.request_gap_ms, hold, now);
}

bool Dialogue::WantsNext() const { return phase_ == Phase::Transfer && outstanding_.empty() && !stuck_; }

// Only answers when nothing more is wanted: requests still outstanding, stuck, or the phase past
// Transfer.
void Dialogue::AnswerThenContinue(OutgoingFrame answer, bool join, int delay_ms, bool hold, Clock::time_point now) {
  if (!WantsNext()) {
    Send({std::move(answer)}, now);
    return;
  }
  if (hold) {
    Send({std::move(answer)}, now);
    holding_ = true;
    return;
  }
  if (join) {
    std::vector<OutgoingFrame> frames{std::move(answer)};
    for (auto& next : NextFrames(now)) frames.push_back(std::move(next));
    Send(std::move(frames), now);
    return;
  }
  Send({std::move(answer)}, now);
  // WantsNext is checked again at the due time, because the phase or the outstanding requests may
  // have changed during the delay.
  At(now, delay_ms, true, [this](Clock::time_point at) {
    if (WantsNext()) Send(NextFrames(at), at);
  });
}

// Counts the data actually received plus the sizes asked for by outstanding requests.
uint64_t Dialogue::Asked() const {
  uint64_t asked = verdict_.received.size();
  for (const Request& r : outstanding_) asked += r.size;
  return asked;
}

bool Dialogue::AllAsked() const {
  return Asked() >= verdict_.announced_length && extra_requests_sent_ >= options_.extra_requests;
}

std::vector<OutgoingFrame> Dialogue::NextFrames(Clock::time_point now) {
  std::vector<OutgoingFrame> frames;
  // done_before_requests sends fcDone in place of the very first request.
  if ((options_.done_before_requests && requests_sent_ == 0) || AllAsked()) {
    frames.push_back(Done(now));
    return frames;
  }
  // At request index double_request_at, two requests leave in one write, e.g. double_request_at 2
  // sends #2 and #3 together, unless #2 already asks for the rest.
  const bool doubled = requests_sent_ == options_.double_request_at;
  frames.push_back(NextRequest());
  if (doubled && !AllAsked()) frames.push_back(NextRequest());
  // fcDone then joins the last request in the same write, so the phase is DoneSent while that
  // request is still outstanding.
  if (options_.done_behind_last_request && AllAsked()) frames.push_back(Done(now));
  return frames;
}

OutgoingFrame Dialogue::NextRequest() {
  // Every request made once the announced length is covered counts as an extra one.
  if (Asked() >= verdict_.announced_length) ++extra_requests_sent_;
  const int index = requests_sent_++;
  const uint16_t size = index == options_.zero_request_at ? 0 : options_.request_size;
  // Request 0 always gets its own id. At repeat_id_at, the previous id is reused. Otherwise the id
  // is the index's low 16 bits, little-endian, e.g. index 300 gives 2C 01.
  if (index == 0 || index != options_.repeat_id_at) {
    last_id_ = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
  }
  const Request request{
      {last_id_[0], last_id_[1], static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)}, size, index};
  outstanding_.push_back(request);
  return RequestFrame(request);
}

OutgoingFrame Dialogue::RequestFrame(const Request& request) {
  return {EncodeFrame(code::kDataRequest, request.bytes),
          "fcDataRequest(" + RequestName(request.index) + ", " + std::to_string(request.size) + " bytes)"};
}

void Dialogue::AskAgain(Clock::time_point now) {
  if (!Asking() || outstanding_.empty() || programming_ || holding_) return;
  // Send resets last_activity_; restoring it keeps the give-up wait counting from the host's last
  // frame and not from this resend.
  const Clock::time_point host_last_heard = last_activity_;
  Send({RequestFrame(outstanding_.front())}, now);
  last_activity_ = host_last_heard;
}

OutgoingFrame Dialogue::Done(Clock::time_point now) {
  // The phase changes as soon as the frame is built, before it is written. With requests still
  // outstanding, the wait for the acknowledgement starts in AcknowledgeBlock instead.
  phase_ = Phase::DoneSent;
  verdict_.done_sent = true;
  if (outstanding_.empty()) AwaitDoneAck(now);
  return {EncodeFrame(code::kDone, {}), "fcDone"};
}

void Dialogue::AwaitDoneAck(Clock::time_point now) {
  // Does not send, so it never paces the host. It runs only from RunDue, after the Send that set
  // done_whole_. Either way the dialogue ends Completed.
  At(now, options_.done_ack_wait_ms, false, [this](Clock::time_point) {
    if (phase_ != Phase::DoneSent) return;
    const std::string missing = "no fcHostAck(fcDone) within " + std::to_string(options_.done_ack_wait_ms) + " ms";
    // A spoiled or cut fcDone may never have reached the host as a frame.
    if (done_whole_) {
      Misbehaved("sent " + missing);
    } else {
      Note(missing + ", after an fcDone that went out spoiled or in pieces");
    }
    Finish(Ending::Completed);
  });
}

// Checks whether data fits at the current end of what was received. Bytes past the announced
// length must be zero. Within it, bytes not covered by an expected image match anything. Empty
// data fits.
bool Dialogue::ContinuesImage(std::span<const uint8_t> data) const {
  const size_t from = verdict_.received.size();
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t at = from + i;
    uint8_t want = 0;
    if (at < verdict_.announced_length) {
      if (!options_.expected_image || at >= options_.expected_image->size()) continue;
      want = (*options_.expected_image)[at];
    }
    if (data[i] != want) return false;
  }
  return true;
}

// Reports only the first wrong byte in a frame; zero padding past the image's end is accepted.
void Dialogue::CheckContent(std::span<const uint8_t> data, int index) {
  const size_t from = verdict_.received.size();
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t at = from + i;
    if (at >= verdict_.announced_length) {
      if (data[i] == 0) continue;
      Misbehaved("the data for " + RequestName(index) + " has byte " + Hex(data.subspan(i, 1)) + " at offset " +
                 std::to_string(at) + ", past the image's end");
      return;
    }
    if (!options_.expected_image || at >= options_.expected_image->size()) continue;
    const uint8_t want = (*options_.expected_image)[at];
    if (data[i] != want) {
      Misbehaved("the data for " + RequestName(index) + " has byte " + Hex(data.subspan(i, 1)) + " at image offset " +
                 std::to_string(at) + " where the image has " + Hex(std::span(&want, 1)) +
                 " (the data does not continue where the last ended)");
      return;
    }
  }
}

void Dialogue::RefreshIntact() {
  const size_t length = verdict_.announced_length;
  // Intact needs an announced size, at least that many bytes received, a matching expected image
  // when one is given, and only zeros past the end.
  bool intact = verdict_.size_announced && verdict_.received.size() >= length;
  if (intact && options_.expected_image) {
    intact = options_.expected_image->size() == length &&
             std::equal(options_.expected_image->begin(), options_.expected_image->end(), verdict_.received.begin());
  }
  if (intact) {
    intact = std::all_of(verdict_.received.begin() + static_cast<ptrdiff_t>(length), verdict_.received.end(),
                         [](uint8_t b) { return b == 0; });
  }
  verdict_.image_intact = intact;
}

}  // namespace osdflash::emulator
