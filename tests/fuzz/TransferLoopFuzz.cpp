// Fuzz target for the host's handling of what the device sends during a
// whole update: the probe, start and image-size exchanges, the transfer
// loop and the data exchanges inside it, with the watchdog ticking on the
// script's clock. The port is a ScriptedLine: each input is an image length
// and a script of arrivals and passing time. After each run, against an
// account of the run worked out from the line's log alone:
//   - every request the host served is a sound request (four bytes at least)
//     of the transfer loop's byte stream, in order, each served once: the
//     served requests are a prefix of those the stream holds up to fcDone;
//   - each served request is acknowledged, then answered by its data frame;
//   - the data continues the image byte for byte, and past the image carries
//     zeros: no byte of the image buffer beyond the image is read (it holds a
//     marker there);
//   - "Finished" shows only once fcDone has come, every request before it
//     served, and the host has acknowledged it last.
//
// Its seeded inputs are updates that mostly run their course: answers,
// requests and acknowledgements, among junk, stray and spoiled frames,
// frames in pieces, short and oversized requests, repeats, silences that run
// out reply windows and watchdog periods, and fcDone early, late or never.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "headless/HeadlessWindow.h"
#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "port/MemoryRegistry.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/ScriptedLine.h"
#include "tests/fuzz/ScriptedPorts.h"
#include "tests/fuzz/SeededInput.h"
#include "tools/imagefile/ImageFileWriter.h"
#include "update/Session.h"
#include "update/UpdateSequence.h"

namespace osdflash::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;
using Echo = std::array<uint8_t, 4>;

constexpr uint8_t kImageMarker = 0xA5;  // what the image buffer holds past the image
constexpr size_t kSmallImages = 12001;
constexpr size_t kLargeImagesFrom = kImageCapacity - 4096;

Bytes FrameOf(uint8_t code, const Bytes& payload) {
  Bytes frame(payload.size() + kFrameOverhead);
  BuildFrame(code, payload, frame);
  return frame;
}

// An input: two bytes for the image length, then operations, each a byte
// and what it needs.
//   0  raw bytes: a count (0..63), then the bytes
//   1  a frame: its code, a payload length (0..23), the payload
//   2  time passes: a byte, in steps of 8 ms
//   3  a frame cut in two: as 1, then where to cut it
//   4  a frame the device sends: a kind, then what it needs (see below)
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  Bytes Take(size_t count) {
    count = std::min(count, size - at);
    Bytes bytes(data + at, data + at + count);
    at += count;
    return bytes;
  }
};

size_t ImageLength(Reader& in) {
  const size_t value = in.Byte() | (in.Byte() << 8);
  return value & 0x8000 ? kLargeImagesFrom + value % (kImageCapacity - kLargeImagesFrom + 1) : value % kSmallImages;
}

Bytes DeviceFrame(Reader& in) {
  static constexpr uint8_t kCommands[] = {fcStart, fcImageSize, fcData, fcProbe};
  switch (in.Byte() % 5) {
    case 0: return FrameOf(fcDeviceAck, {kCommands[in.Byte() % 4]});
    case 1: return FrameOf(fcDeviceInfo, {'V', 'T', 'X'});
    case 2: return FrameOf(fcDataRequest, in.Take(4));
    case 3: return FrameOf(fcDone, {});
    default: return FrameOf(fcDataRequest, {});  // without its four bytes
  }
}

std::vector<LineEvent> Script(Reader& in) {
  std::vector<LineEvent> script;
  while (in.More()) {
    switch (in.Byte() % 5) {
      case 0: script.push_back({LineEvent::Kind::Bytes, in.Take(in.Byte() % 64)}); break;
      case 1: {
        const uint8_t code = in.Byte();
        script.push_back({LineEvent::Kind::Bytes, FrameOf(code, in.Take(in.Byte() % 24))});
        break;
      }
      case 2: script.push_back({LineEvent::Kind::Advance, {}, in.Byte() * 8}); break;
      case 3: {
        const uint8_t code = in.Byte();
        const Bytes frame = FrameOf(code, in.Take(in.Byte() % 24));
        const auto cut = static_cast<ptrdiff_t>(in.Byte() % frame.size());
        script.push_back({LineEvent::Kind::Bytes, {frame.begin(), frame.begin() + cut}});
        script.push_back({LineEvent::Kind::Bytes, {frame.begin() + cut, frame.end()}});
        break;
      }
      default: script.push_back({LineEvent::Kind::Bytes, DeviceFrame(in)}); break;
    }
  }
  return script;
}

// The bytes the transfer loop's assembler was fed, worked out from the log:
// what the reads outside a command exchange brought once the transfer had
// begun, and what followed the accepted answer in the last read of an
// image-size or data exchange, in that order. An exchange begins with its
// purge, restarts at every send, and ends with an fcDeviceAck echoing its
// code or an fcDeviceInfo; a close ends it too.
Bytes TransferStream(const std::vector<LineCall>& calls) {
  Bytes stream;
  bool transferring = false;
  bool in_exchange = false;
  uint8_t command = 0;
  FrameAssembler answer;
  for (const LineCall& call : calls) {
    switch (call.kind) {
      case LineCall::Kind::Purge:
        in_exchange = true;
        command = 0;
        break;
      case LineCall::Kind::Close: in_exchange = false; break;
      case LineCall::Kind::Write:
        if (in_exchange && call.bytes.size() > 3) {
          command = call.bytes[3];
          answer.Restart();
        }
        break;
      case LineCall::Kind::Read:
        if (!in_exchange) {
          if (transferring) stream.insert(stream.end(), call.bytes.begin(), call.bytes.end());
          break;
        }
        for (size_t i = 0; i < call.bytes.size(); ++i) {
          if (answer.Feed(call.bytes[i]) != FrameAssembler::Outcome::ValidFrame) continue;
          const bool accepted =
              (answer.Code() == fcDeviceAck && answer.EchoedCode() == command) || answer.Code() == fcDeviceInfo;
          if (!accepted) continue;
          in_exchange = false;
          if (command == fcImageSize) transferring = true;
          if (command == fcImageSize || command == fcData) {
            stream.insert(stream.end(), call.bytes.begin() + static_cast<ptrdiff_t>(i) + 1, call.bytes.end());
          }
          break;
        }
        break;
    }
  }
  return stream;
}

// The requests a host must serve from that stream, in order: each sound
// request up to fcDone, or up to one that a data frame cannot carry, which
// ends the transfer unanswered.
struct Expected {
  std::vector<Echo> requests;
  bool done = false;
};

Expected ExpectedRequests(const Bytes& stream) {
  Expected expected;
  FrameAssembler assembler;
  for (uint8_t byte : stream) {
    if (assembler.Feed(byte) != FrameAssembler::Outcome::ValidFrame) continue;
    if (assembler.Code() == fcDone) {
      expected.done = true;
      break;
    }
    if (assembler.Code() != fcDataRequest || assembler.FrameLength() < kFrameOverhead + 4) continue;
    const auto head = assembler.RequestHead();
    const Echo echo = {head[0], head[1], head[2], head[3]};
    if (assembler.RequestedLength() > kTxFrameSize - static_cast<int>(kFrameOverhead) - 4) break;
    expected.requests.push_back(echo);
  }
  return expected;
}

// The frames the host wrote, whole: it writes nothing else.
std::vector<Bytes> HostFrames(const std::vector<LineCall>& calls) {
  Bytes stream;
  for (const LineCall& call : calls) {
    if (call.kind == LineCall::Kind::Write) stream.insert(stream.end(), call.bytes.begin(), call.bytes.end());
  }
  std::vector<Bytes> frames;
  for (size_t at = 0; at < stream.size();) {
    FUZZ_CHECK(stream.size() - at >= kFrameOverhead && stream[at] == kFrameStartByte);
    const size_t length = stream[at + 1] | (stream[at + 2] << 8);
    FUZZ_CHECK(length >= kFrameOverhead && stream.size() - at >= length);
    const Bytes frame(stream.begin() + static_cast<ptrdiff_t>(at),
                      stream.begin() + static_cast<ptrdiff_t>(at + length));
    FUZZ_CHECK(FrameChecksum(std::span(frame).first(length - 3)) == frame[length - 3]);
    FUZZ_CHECK(frame[length - 2] == 0x0D && frame[length - 1] == 0x0A);
    frames.push_back(frame);
    at += length;
  }
  return frames;
}

bool AcknowledgesA(const Bytes& frame, uint8_t code) {
  return frame[3] == fcHostAck && frame.size() == kFrameOverhead + 1 && frame[4] == code;
}

// One whole update per input, in a session of its own.
class Harness {
 public:
  Harness() {
    image_file_ = memfd_create("image", MFD_CLOEXEC);
    if (image_file_ < 0) FuzzFailure("memfd_create failed");
    registry_.AddKey("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005\\OSD0001\\Device Parameters")
        .SetValue("PortName", "COM7");
  }

  void Run(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const Bytes image = SampleFirmware(ImageLength(in));
    const std::string image_path = "/proc/self/fd/" + std::to_string(image_file_);
    if (!WriteImageFile(image_path, image)) FuzzFailure("cannot write the image file");
    line_.Start(Script(in));

    ScriptedPorts ports(line_);
    HeadlessWindow window;
    auto session = std::make_unique<Session>(ports, registry_, window, window);
    session->ImageFile = image_path;
    session->ImageData.fill(kImageMarker);
    window.Pause = [](int) {};
    window.Clock = [this] { return line_.NowMs(); };
    window.OnTimerTick = [&] { SystemTimerTimer(*session); };
    // The script has said all it has: the user closes the window.
    window.OnPump = [&] {
      if (line_.Exhausted() && !session->CloseRequested) CloseUpdate(*session);
    };
    StartCommuImageClick(*session);

    Check(*session, window, image, line_.Calls());
  }

 private:
  static void Check(const Session& session, const HeadlessWindow& window, const Bytes& image,
                    const std::vector<LineCall>& calls) {
    const std::vector<Bytes> frames = HostFrames(calls);
    // A close may come between the last acknowledgement and its data frame,
    // which then stays unsent; its request counts as served all the same.
    const bool data_unsent = !frames.empty() && AcknowledgesA(frames.back(), fcDataRequest);
    if (data_unsent) FUZZ_CHECK(session.CloseRequested);
    std::vector<Echo> served;
    size_t position = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Bytes& frame = frames[i];
      if (AcknowledgesA(frame, fcDataRequest) && i + 1 < frames.size()) {
        FUZZ_CHECK(frames[i + 1][3] == fcData);  // the data follows its acknowledgement
      }
      if (frame[3] != fcData) continue;
      FUZZ_CHECK(i > 0);
      if (!AcknowledgesA(frames[i - 1], fcDataRequest)) {
        FUZZ_CHECK(frames[i - 1] == frame);  // not a new one: the same frame sent again
        continue;
      }
      FUZZ_CHECK(frame.size() >= kFrameOverhead + 4);
      const Echo echo = {frame[4], frame[5], frame[6], frame[7]};
      const size_t carried = frame.size() - kFrameOverhead - 4;
      FUZZ_CHECK(carried == static_cast<size_t>(echo[2] + 256 * echo[3]));  // what the request asked for
      for (size_t k = 0; k < carried; ++k, ++position) {
        const uint8_t want = position < image.size() ? image[position] : 0;
        FUZZ_CHECK(frame[8 + k] == want);  // the image's next byte, or a zero past it
      }
      served.push_back(echo);
    }

    const Expected expected = ExpectedRequests(TransferStream(calls));
    FUZZ_CHECK(served.size() + data_unsent <= expected.requests.size());              // none served twice, none made up
    FUZZ_CHECK(std::equal(served.begin(), served.end(), expected.requests.begin()));  // in the order they came
    if (data_unsent) {
      const Echo& unsent = expected.requests[served.size()];
      position += static_cast<size_t>(unsent[2] + 256 * unsent[3]);
    }
    FUZZ_CHECK(session.BlocksSent == static_cast<int32_t>(served.size() + data_unsent));
    FUZZ_CHECK(session.ImageReadPos == static_cast<int32_t>(position));
    if (window.IsVisible(Indicator::FinishedImage)) {
      FUZZ_CHECK(expected.done && served.size() == expected.requests.size());
      FUZZ_CHECK(!frames.empty() && AcknowledgesA(frames.back(), fcDone));
    }
  }

  MemoryRegistry registry_;
  ScriptedLine line_;
  int image_file_ = -1;
};

Harness& TheHarness() {
  static Harness* harness = new Harness();  // lives for the whole process, as a fuzz target's state does
  return *harness;
}

// The seeded inputs: encodings of updates that mostly run their course. The
// device's frames and silences are planned first, then written out with
// the line's faults, two neighbouring frames now and then in one arrival.
class Writer {
 public:
  explicit Writer(std::mt19937_64& rng) : rng_(rng) {}

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool OneIn(int n) { return Pick(1, n) == 1; }

  void Frame(uint8_t code, const Bytes& payload) { plan_.push_back({FrameOf(code, payload), 0}); }
  void Pass(int ms) { plan_.push_back({{}, ms}); }
  void Answer(uint8_t command) {
    if (OneIn(10)) Frame(fcDeviceAck, {static_cast<uint8_t>(command ^ 1)});  // the wrong echo
    if (OneIn(10)) Pass(Pick(50, 600));                                      // a window runs out
    Frame(OneIn(6) ? fcDeviceInfo : fcDeviceAck, {command});
  }
  void Request(uint16_t id, uint16_t size) {
    if (OneIn(12)) Frame(fcDataRequest, {});  // without its four bytes
    Frame(fcDataRequest, {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(size),
                          static_cast<uint8_t>(size >> 8)});
  }

  Bytes Input(size_t image_length) {
    Bytes input = {static_cast<uint8_t>(image_length), static_cast<uint8_t>(image_length >> 8)};
    for (size_t i = 0; i < plan_.size(); ++i) {
      const Step& step = plan_[i];
      if (step.frame.empty()) {
        input.insert(input.end(), {2, static_cast<uint8_t>(std::min(step.ms / 8, 255))});
      } else if (i + 1 < plan_.size() && !plan_[i + 1].frame.empty() && OneIn(4)) {
        Bytes both = step.frame;
        both.insert(both.end(), plan_[i + 1].frame.begin(), plan_[i + 1].frame.end());
        Raw(input, both);
        ++i;
      } else {
        WithLineFaults(input, step.frame);
      }
    }
    return input;
  }

 private:
  struct Step {
    Bytes frame;  // empty: time passes
    int ms;
  };

  static void Raw(Bytes& input, const Bytes& bytes) {
    input.insert(input.end(), {0, static_cast<uint8_t>(bytes.size())});
    input.insert(input.end(), bytes.begin(), bytes.end());
  }

  // Junk or a stray frame before it, its checksum spoiled, or cut in two.
  void WithLineFaults(Bytes& input, Bytes frame) {
    if (OneIn(8)) {
      Bytes junk(static_cast<size_t>(Pick(1, 12)));
      for (auto& b : junk) b = static_cast<uint8_t>(Pick(0, 255));
      Raw(input, junk);
    }
    if (OneIn(12)) Raw(input, FrameOf(OneIn(2) ? fcDeviceInfo : fcDeviceAck, {fcStart}));
    if (OneIn(14)) frame[frame.size() - 3] ^= 0x5A;
    if (!OneIn(6)) {
      Raw(input, frame);
      return;
    }
    const auto cut = static_cast<ptrdiff_t>(Pick(1, static_cast<int>(frame.size()) - 1));
    Raw(input, {frame.begin(), frame.begin() + cut});
    Raw(input, {frame.begin() + cut, frame.end()});
  }

  std::mt19937_64& rng_;
  std::vector<Step> plan_;
};

}  // namespace

std::vector<uint8_t> SeededInput(std::mt19937_64& rng) {
  Writer w(rng);
  const size_t length = w.OneIn(10) ? 0 : static_cast<size_t>(w.Pick(1, 9000));
  w.Answer(fcProbe);
  w.Answer(fcStart);
  w.Answer(fcImageSize);
  const int requests = static_cast<int>((length + kBlockSize - 1) / kBlockSize) + w.Pick(-1, 1);
  for (int k = 0; k < requests; ++k) {
    uint16_t size = kBlockSize;
    if (w.OneIn(10)) size = static_cast<uint16_t>(w.Pick(0, 3000));
    w.Request(static_cast<uint16_t>(w.OneIn(8) ? k - 1 : k), size);
    if (w.OneIn(10)) w.Request(static_cast<uint16_t>(k), size);  // asked twice
    if (w.OneIn(12)) w.Pass(w.Pick(1000, 2100));                 // the watchdog's period runs out
    w.Answer(fcData);
    if (w.OneIn(25)) w.Frame(fcDone, {});  // done early
  }
  if (!w.OneIn(8)) w.Frame(fcDone, {});
  return w.Input(length);
}

}  // namespace osdflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  osdflash::fuzz::TheHarness().Run(data, size);
  return 0;
}
