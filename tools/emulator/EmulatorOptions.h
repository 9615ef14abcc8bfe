#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/emulator/LineSetup.h"

namespace osdflash::emulator {

// Picks some of the frames the transmitter sends, counted from 0 in the order
// it sends them (junk and stray frames do not count). With a correct host the
// count runs: probe answer 0, start answer 1, size answer 2, then request and
// data answer alternately.
struct FrameSelector {
  bool all = false;
  int first = 0;            // the first `first` frames
  std::set<int> indices{};  // and these

  bool Matches(int index) const { return all || index < first || indices.count(index) > 0; }
  bool Empty() const { return !all && first <= 0 && indices.empty(); }
  // "all", "first:N", "2,5,9" or a mix such as "first:2,5"; empty when nothing.
  std::string Text() const;
  static std::optional<FrameSelector> Parse(const std::string& text);
  bool operator==(const FrameSelector&) const = default;
};

enum class StrayKind {
  LateAck,       // an fcDeviceAck echoing fcStart, long after that was answered
  DeviceInfo,    // an unasked fcDeviceInfo
  Spoiled,       // an fcDeviceInfo with a wrong checksum
  ShortRequest,  // a sound fcDataRequest without its four payload bytes
};

// How the emulated transmitter behaves. The defaults play a healthy device:
// it answers every command, asks for the image in 2048-byte requests, checks
// and acknowledges each data frame, then reports completion.
//
// Every fault is an independent field, so a soak test can switch on any mix
// of them from a seed (RandomFaults) and print the mix as a command line
// (FaultArguments) that replays it in the emulator program.
//
// Blocks and requests are counted from 0; "after block K" means once K data
// frames have been taken.
struct EmulatorOptions {
  // What the device expects to receive; when set, every data byte is compared.
  std::optional<std::vector<uint8_t>> expected_image{};
  // Bytes asked for per request (any value up to 65535, also more than a data
  // frame can carry).
  uint16_t request_size = 2048;

  // Answers to commands.
  bool silent = false;                   // answers nothing at all
  std::set<uint8_t> ignored_commands{};  // command codes it never answers
  bool answer_with_device_info = false;  // fcDeviceInfo instead of fcDeviceAck
  int wrong_echo_answers = 0;            // the first N answers (probe answers included) echo another code

  // What happens to the bytes it sends.
  FrameSelector garbled{};  // checksum byte spoiled
  FrameSelector split{};    // cut into split_pieces writes, split_pause_ms apart
  int split_pieces = 2;
  int split_pause_ms = 20;
  FrameSelector junk{};  // junk_bytes of noise (never a start byte) before the frame
  int junk_bytes = 5;
  FrameSelector stray{};  // a stray valid frame before the frame
  StrayKind stray_kind = StrayKind::DeviceInfo;
  bool usb_packets = false;  // bytes leave in 64-byte packets about 1 ms apart

  // Pacing of the transfer.
  int request_gap_ms = 1;     // from an acknowledgement to the next request
  int program_ms = 0;         // programming each block before acknowledging it
  int program_spread_ms = 0;  // each block takes up to this much longer, drawn from the seed
  int stall_after_blocks = -1;
  int stall_ms = 0;  // extra pause before the next request after that block
  // Not a fault, and no flag: the next request after this block waits until
  // DeviceEmulator::Release, for a test that must find the update at a known
  // point. The host's time stands still meanwhile (see HostPace).
  int hold_after_blocks = -1;
  int acknowledge_blocks = -1;    // acknowledges this many data frames, then none
  int hang_up_after_blocks = -1;  // closes the line once this block is acknowledged
  int hang_up_at_frame = -1;      // closes the line in place of sending this frame (counted as FrameSelector counts)

  // Requests and the end of the transfer.
  int zero_request_at = -1;                  // this request asks for 0 bytes
  int repeat_id_at = -1;                     // this request repeats the previous one's first two bytes
  int double_request_at = -1;                // this request and the next leave in one write
  bool ack_with_next_request = false;        // data acknowledgement and next frame in one write
  bool size_ack_with_first_request = false;  // the same for the fcImageSize answer
  bool done_behind_last_request = false;     // the last request and fcDone in one write
  int extra_requests = 0;             // requests beyond those the announced length needs (also for an empty image)
  bool done_before_requests = false;  // fcDone straight after the fcImageSize answer

  // The line in.
  int stop_reading_after_frames = -1;  // stops reading the line once it has heard this many host frames
  // Once reading has stopped: asks again for the request the host has not
  // answered, as often as it asks in a healthy transfer, until it gives up
  // on the host; the host's answers pile up unread. Otherwise it goes quiet.
  bool keep_asking = false;

  // Judging the host: a data frame without the host's acknowledgement of its
  // request ahead of it is misbehaviour rather than a note. Off by default:
  // on a pseudo-terminal the purge before the data frame can take back the
  // acknowledgement before the device has read it.
  bool require_host_ack = false;

  // Bounds on waiting for the host.
  int done_ack_wait_ms = 1000;  // for the fcHostAck of fcDone
  int give_up_ms = 10000;       // silence after which the dialogue is over
  uint64_t seed = 1;            // junk byte values, programming times

  bool operator==(const EmulatorOptions&) const = default;
};

// A mix of one to three faults with parameters drawn from seed, sized so that
// one update of a small image against it takes a few seconds at most.
// Timings and the expected image are left at their defaults. Survivable
// tells which mixes a host must ride out.
EmulatorOptions RandomFaults(uint64_t seed);

// Whether a host that keeps to the protocol must end an update against this
// device in "Finished" with the whole of options.expected_image delivered
// (false when no image is given, or one with no data, which the host refuses
// as "File Error"), its clock keeping pace with the device (PacedClock). Such
// a mix holds only what the protocol rides out: junk, stray frames, frames
// cut into pieces or sent in USB packets, anywhere; answers given as
// fcDeviceInfo; one or two spoiled answers to fcStart on a line that neither
// adds frames nor cuts them;
// blocks programmed in less than the data frame's three reply windows, and
// stalls, with an acknowledgement in every watchdog period; requests of any
// size a data frame carries, for nothing or with repeated bytes; an
// acknowledgement joined to the next request. Any other fault must not come
// into play before the device's last frame.
//
// Outside it: a device that is silent, ignores a command, stops
// acknowledging, hangs up, stops reading its line (and keeps asking or not),
// echoes the wrong code or asks for more than a data frame carries; and what the protocol itself
// cannot ride out: a spoiled answer to the probe or to fcImageSize, or a
// spoiled request, acknowledgement or fcDone (the host drops the request; or
// its resend of the data frame meets the frame the device sends next inside
// the exchange, which swallows it as a wrong answer); two frames of the
// transfer loop in one write (two requests, a request and fcDone), whose
// second the purge before the first's data frame takes whenever the line
// hands them over in two reads; fcDone before the image is through, which the
// host cannot tell from the end.
bool Survivable(const EmulatorOptions& options);

// The emulator program's command-line flags that select the faults of
// options (not the expected image): ParseArguments(FaultArguments(o)) gives o
// back, expected image apart.
std::vector<std::string> FaultArguments(const EmulatorOptions& options);

struct ParsedArguments {
  EmulatorOptions options;
  std::string expect_file;  // --expect
  std::string save_file;    // --save
  LineSetup line;           // --tty, --unplug-file
  bool help = false;
  std::string error;  // non-empty when the arguments are wrong
};

ParsedArguments ParseArguments(const std::vector<std::string>& args);
std::string UsageText();

}  // namespace osdflash::emulator
