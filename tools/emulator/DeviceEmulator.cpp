#include "tools/emulator/DeviceEmulator.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "tools/emulator/GadgetUnplug.h"

namespace osdflash::emulator {
namespace {

std::string HostEntryText(const WireFrameReader::Event& event) {
  using Kind = WireFrameReader::Event::Kind;
  switch (event.kind) {
    case Kind::Frame: {
      const WireFrame frame{event.bytes};
      std::string text = CodeName(frame.Code());
      if (frame.Code() == code::kHostAck && frame.Payload().size() == 1) {
        text += std::string("(") + CodeName(frame.Payload()[0]) + ")";
      } else if (!frame.Payload().empty()) {
        text += "(" + std::to_string(frame.Payload().size()) + " payload bytes)";
      }
      return text;
    }
    case Kind::ChecksumFailure: return "checksum failure";
    case Kind::BadTrailer: return "bad trailer";
    case Kind::BadLength: return "bad length";
    case Kind::StrayBytes: return "stray bytes";
  }
  return "?";
}

// How long a hang-up waits for the host to read what was sent before it,
// looking again at this interval.
constexpr auto kHangUpSettle = std::chrono::milliseconds(50);
constexpr auto kHangUpReadWait = std::chrono::milliseconds(1000);
constexpr auto kHangUpCheck = std::chrono::milliseconds(1);
// How often a line whose host has closed the port looks whether it is back.
constexpr auto kHostAwayRecheck = std::chrono::milliseconds(2);

// keep_asking: as often as the device asks when every request is served at once.
Clock::duration AskingPace(const EmulatorOptions& options) {
  return std::chrono::milliseconds(std::max(1, options.request_gap_ms + options.program_ms));
}

timespec Until(Clock::time_point now, Clock::time_point due) {
  const auto wait = std::max(due - now, Clock::duration::zero());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  return {static_cast<time_t>(seconds.count()),
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count())};
}

}  // namespace

bool DeviceEmulator::Wire::Send(std::vector<OutgoingFrame> frames) {
  return emulator_.shaper_.Write(frames, Clock::now(), emulator_.queue_, emulator_.log_);
}

DeviceEmulator::DeviceEmulator(EmulatorOptions options, LineSetup line)
    : options_(std::move(options)), unplug_file_(std::move(line.unplug_file)), line_(OpenDeviceLine(line.tty)) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  wake_read_ = UniqueFd(fds[0]);
  wake_write_ = UniqueFd(fds[1]);
  thread_ = std::thread([this] { Serve(); });
}

DeviceEmulator::~DeviceEmulator() { Stop(); }

void DeviceEmulator::Wake() {
  const uint8_t byte = 1;
  // A full pipe already holds a wake-up; nothing is lost when this fails.
  [[maybe_unused]] const ssize_t written = ::write(wake_write_.Get(), &byte, 1);
}

Verdict DeviceEmulator::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  return CurrentVerdict();
}

bool DeviceEmulator::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return verdict_.ending != Ending::Running; });
}

Verdict DeviceEmulator::WaitForVerdict(std::chrono::milliseconds timeout) {
  WaitForEnd(timeout);
  return CurrentVerdict();
}

bool DeviceEmulator::WaitForHostFrames(uint8_t frame_code, int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto seen = [&] {
    int frames = 0;
    for (const LogEntry& entry : log_) frames += entry.from_host && entry.frame && entry.Code() == frame_code;
    return frames >= count;
  };
  changed_.wait_for(lock, timeout, [&] { return stopped_ || seen(); });
  return seen();
}

Verdict DeviceEmulator::CurrentVerdict() const {
  std::lock_guard lock(mutex_);
  return verdict_;
}

std::vector<LogEntry> DeviceEmulator::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LogEntry> DeviceEmulator::HostFrames() const {
  std::vector<LogEntry> frames;
  for (auto& entry : Log()) {
    if (entry.from_host && entry.frame) frames.push_back(std::move(entry));
  }
  return frames;
}

std::vector<LogEntry> DeviceEmulator::HostFrames(uint8_t frame_code) const {
  std::vector<LogEntry> frames;
  for (auto& entry : HostFrames()) {
    if (entry.Code() == frame_code) frames.push_back(std::move(entry));
  }
  return frames;
}

void DeviceEmulator::Inject(std::vector<uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    injected_.push_back(std::move(bytes));
  }
  Wake();
}

HostPace DeviceEmulator::Pace() const {
  std::lock_guard lock(mutex_);
  if (stopped_ || !LineUp()) return {HostPace::Kind::Free};
  // A device that no longer reads its line still sends what it has queued,
  // hangs up where it means to and keeps to its plans; it only waits for
  // nothing the host sends.
  if (!queue_.empty() || hang_up_pending_) return {HostPace::Kind::Still};
  const HostPace pace = dialogue_.Pace();
  if (ReadingStopped() && pace.kind != HostPace::Kind::Planned) return {HostPace::Kind::Free};
  return pace;
}

Clock::time_point DeviceEmulator::LastLineActivity() const {
  std::lock_guard lock(mutex_);
  return last_line_activity_;
}

bool DeviceEmulator::HostBytesWaiting() const {
  std::lock_guard lock(mutex_);
  if (!LineUp() || ReadingStopped()) return false;
  pollfd look{line_->Fd(), POLLIN, 0};
  return ::poll(&look, 1, 0) > 0 && (look.revents & POLLIN);
}

bool DeviceEmulator::WaitUntilHolding(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return stopped_ || dialogue_.Holding(); }) && dialogue_.Holding();
}

void DeviceEmulator::Release() {
  {
    std::lock_guard lock(mutex_);
    dialogue_.Release(Clock::now());
  }
  Wake();
}

bool DeviceEmulator::ReadingStopped() const {
  return options_.stop_reading_after_frames >= 0 && host_frames_heard_ >= options_.stop_reading_after_frames;
}

void DeviceEmulator::ReadHost() {
  std::array<uint8_t, 4096> buffer;
  while (LineUp() && !ReadingStopped()) {
    const ssize_t n = ::read(line_->Fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: all read; EIO: no host on the line
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    last_line_activity_ = now;
    for (const auto& event : reader_.Feed(std::span(buffer.data(), static_cast<size_t>(n)))) {
      const bool frame = event.kind == WireFrameReader::Event::Kind::Frame;
      log_.push_back({now, true, event.bytes, HostEntryText(event), frame});
      dialogue_.OnHostInput(event, now);
      host_frames_heard_ += frame;
    }
  }
}

void DeviceEmulator::WriteDue(Clock::time_point now) {
  output_blocked_ = false;
  std::lock_guard lock(mutex_);
  while (LineUp() && !queue_.empty() && queue_.front().not_before <= now) {
    Segment& segment = queue_.front();
    const ssize_t n = ::write(line_->Fd(), segment.bytes.data(), segment.bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      output_blocked_ = true;  // the host is not reading; poll tells when there is room
      return;
    }
    if (n < 0) {
      verdict_.notes.push_back(std::string("writing to the line failed: ") + std::strerror(errno));
      queue_.clear();
      return;
    }
    last_line_activity_ = now;
    segment.bytes.erase(segment.bytes.begin(), segment.bytes.begin() + n);
    if (segment.bytes.empty()) queue_.pop_front();
  }
}

bool DeviceEmulator::HangUpWhenRead(Clock::time_point now) {
  if (!hang_up_pending_ || !queue_.empty() || !LineUp()) return false;
  // A device unplugged after its last frame has still delivered that frame;
  // closing the master at once would take it off the host's queue unread.
  // The terminal moves written bytes to the host's queue a moment later, so
  // an empty queue means something only after that moment has passed.
  if (!hang_up_due_) hang_up_due_ = now;
  const bool settled = now >= *hang_up_due_ + kHangUpSettle;
  if ((!settled || line_->UnreadByHost() > 0) && now < *hang_up_due_ + kHangUpReadWait) return true;
  TakeLineDown();
  verdict_.hung_up_at = Clock::now();
  if (verdict_.ending == Ending::Running) verdict_.ending = Ending::HungUp;
  return false;
}

void DeviceEmulator::TakeLineDown() {
  if (unplug_file_.empty()) {
    line_->HangUp();
    return;
  }
  // The gadget leaves the bus; our descriptor of its port stays open (and
  // hung up) until destruction, as a firmware's would.
  line_down_ = true;
  if (const std::string failure = UnplugGadget(unplug_file_); !failure.empty()) {
    verdict_.notes.push_back("unplugging failed: " + failure);
  }
}

void DeviceEmulator::KeepAsking(Clock::time_point now) {
  if (!options_.keep_asking || !ReadingStopped() || !LineUp() || host_away_ || !dialogue_.Asking()) {
    next_ask_.reset();
    return;
  }
  if (!next_ask_) next_ask_ = now + AskingPace(options_);
  if (now < *next_ask_) return;
  next_ask_ = now + AskingPace(options_);
  // A device whose last request has not left yet cannot send another.
  if (queue_.empty()) dialogue_.AskAgain(now);
}

void DeviceEmulator::Serve() {
  for (;;) {
    auto now = Clock::now();
    std::optional<Clock::time_point> due;
    {
      std::lock_guard lock(mutex_);
      if (stop_requested_) break;
      for (auto& bytes : injected_) shaper_.WriteRaw(std::move(bytes), now, queue_, log_);
      injected_.clear();
      dialogue_.RunDue(now);
      KeepAsking(now);
    }
    WriteDue(now);
    {
      std::lock_guard lock(mutex_);
      due = dialogue_.NextDue();
      if (HangUpWhenRead(now)) due = now + kHangUpCheck;
      if (next_ask_ && (!due || *next_ask_ < *due)) due = next_ask_;
      if (!queue_.empty() && !output_blocked_ && (!due || queue_.front().not_before < *due)) {
        due = queue_.front().not_before;
      }
    }
    changed_.notify_all();

    std::array<pollfd, 2> fds{};
    fds[0] = {wake_read_.Get(), POLLIN, 0};
    nfds_t count = 1;
    if (host_away_) {
      // The master polls as hung up until the host opens the port again:
      // look again shortly rather than spin on it.
      const auto recheck = Clock::now() + kHostAwayRecheck;
      if (!due || recheck < *due) due = recheck;
    } else if (LineUp()) {
      fds[1] = {line_->Fd(), static_cast<short>((ReadingStopped() ? 0 : POLLIN) | (output_blocked_ ? POLLOUT : 0)), 0};
      count = 2;
    }
    now = Clock::now();
    const timespec timeout = due ? Until(now, *due) : timespec{};
    if (::ppoll(fds.data(), count, due ? &timeout : nullptr, nullptr) < 0 && errno != EINTR) {
      std::lock_guard lock(mutex_);
      verdict_.notes.push_back(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::array<uint8_t, 64> drain;
      while (::read(wake_read_.Get(), drain.data(), drain.size()) > 0) {
      }
    }
    if (count == 2 && (fds[1].revents & POLLIN)) ReadHost();
    const auto far_end = LineUp() ? line_->LookAtFarEnd() : DeviceLine::FarEnd::Present;
    host_away_ = far_end == DeviceLine::FarEnd::Away;
    if (far_end == DeviceLine::FarEnd::Gone) {
      std::lock_guard lock(mutex_);
      line_down_ = true;
      verdict_.notes.push_back("the line hung up from the far end");
    }
  }
  ReadHost();
  {
    std::lock_guard lock(mutex_);
    if (verdict_.ending == Ending::Running) verdict_.ending = Ending::Stopped;
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace osdflash::emulator
