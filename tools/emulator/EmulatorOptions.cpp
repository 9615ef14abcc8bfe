/*
 * Turns the emulated transmitter's fault options to and from command-line flags, draws random
 * fault mixes from a seed, and judges whether a mix is one a protocol-keeping host must ride out.
 * A single table of Flag entries drives parsing (ParseArguments), the reverse mapping
 * (FaultArguments) and the help text (UsageText), so each entry's read and write must agree for
 * the printed flags to parse back to the same options. RandomFaults shuffles a list of fault
 * setters with one seeded generator and applies one to three of them. Survivable plans the
 * device's requests (PlanRequests) and counts its frames to reject mixes a host cannot survive.
 */
#include "tools/emulator/EmulatorOptions.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "tools/emulator/WireFrame.h"

namespace osdflash::emulator {
namespace {

// Upper bound for every millisecond flag: 600000 ms, ten minutes.
constexpr int kMaxMs = 600000;

// Reads decimal, or hex after a 0x or 0X prefix; the whole text must be digits, and the inclusive
// range check follows, so "0x1F" gives 31 while "12a", "" and a bare "0x" all give nullopt.
std::optional<long long> ParseNumber(const std::string& text, long long low, long long high) {
  long long value = 0;
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.remove_prefix(2);
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Command names a user can give to --ignore.
const std::map<std::string, uint8_t>& CommandNames() {
  // Built once on first use; the --ignore parser and CommandText both look codes up here.
  static const std::map<std::string, uint8_t> names = {
      {"probe", code::kProbe}, {"start", code::kStart}, {"size", code::kImageSize}, {"data", code::kData}};
  return names;
}

// Reverse lookup by linear scan; a code with no name comes out as two-digit hex, for example 0x2A
// as "0x2A", which ParseNumber reads back, so --ignore round-trips through FaultArguments.
std::string CommandText(uint8_t command) {
  for (const auto& [name, value] : CommandNames()) {
    if (value == command) return name;
  }
  // Room for "0xFF" and its terminator.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", command);
  return hex;
}

// The separator goes only between parts, so an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// An empty text gives no parts, and "a,,b" gives an empty middle part, which the callers then
// refuse as a bad number.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// One command-line flag: how to read its value into the options, and how to
// tell whether (and with what value) the options need it.
struct Flag {
  const char* name;
  const char* value_name;  // nullptr for a switch
  const char* help;
  // Stores the parsed value in the options and returns false when the text is not acceptable.
  std::function<bool(EmulatorOptions&, const std::string&)> read;
  // Returns nullopt when the option is at its default, so FaultArguments leaves the flag out; a
  // switch that is on gives an empty string.
  std::function<std::optional<std::string>(const EmulatorOptions&)> write;
};

// A switch can only turn its field on; the assignment's value, true, is what read returns.
Flag Switch(const char* name, const char* help, bool EmulatorOptions::*field) {
  return {name, nullptr, help, [field](EmulatorOptions& o, const std::string&) { return (o.*field = true); },
          [field](const EmulatorOptions& o) -> std::optional<std::string> {
            if (!(o.*field)) return std::nullopt;
            return std::string();
          }};
}

// A value outside low..high is refused and leaves the field unchanged.
Flag Number(const char* name, const char* value_name, const char* help, int EmulatorOptions::*field, int low,
            int high) {
  return {name, value_name, help,
          [=](EmulatorOptions& o, const std::string& text) {
            const auto value = ParseNumber(text, low, high);
            if (value) o.*field = static_cast<int>(*value);
            return value.has_value();
          },
          [=](const EmulatorOptions& o) -> std::optional<std::string> {
            // The default comes from a value-initialised EmulatorOptions, so --split-pieces 2 is
            // never printed; parsing nothing yields 2 again, which keeps the round trip exact.
            if (o.*field == EmulatorOptions{}.*field) return std::nullopt;
            return std::to_string(o.*field);
          }};
}

// Delegates to FrameSelector::Parse and Text; an empty selector is the default and is not printed.
Flag Selector(const char* name, const char* help, FrameSelector EmulatorOptions::*field) {
  return {name, "FRAMES", help,
          [=](EmulatorOptions& o, const std::string& text) {
            const auto selector = FrameSelector::Parse(text);
            if (selector) o.*field = *selector;
            return selector.has_value();
          },
          [=](const EmulatorOptions& o) -> std::optional<std::string> {
            if ((o.*field).Empty()) return std::nullopt;
            return (o.*field).Text();
          }};
}

// The order here is the order of the help text and of FaultArguments' output; ParseArguments finds
// entries by exact name.
const std::vector<Flag>& Flags() {
  using O = EmulatorOptions;
  static const std::vector<Flag> flags = {
      Switch("--silent", "answer nothing at all", &O::silent),
      {"--ignore", "CMDS", "never answer these commands: probe,start,size,data",
       [](O& o, const std::string& text) {
         // A later --ignore replaces an earlier one rather than adding to it.
         o.ignored_commands.clear();
         for (const auto& part : Split(text, ',')) {
           // Names are tried first, then any number from 0 to 255, decimal or hex.
           auto it = CommandNames().find(part);
           if (it != CommandNames().end()) {
             o.ignored_commands.insert(it->second);
           } else if (auto value = ParseNumber(part, 0, 255)) {
             o.ignored_commands.insert(static_cast<uint8_t>(*value));
           } else {
             return false;
           }
         }
         // Only an empty value gets here with no codes, since it splits into no parts.
         return !o.ignored_commands.empty();
       },
       [](const O& o) -> std::optional<std::string> {
         if (o.ignored_commands.empty()) return std::nullopt;
         std::vector<std::string> parts;
         for (uint8_t c : o.ignored_commands) parts.push_back(CommandText(c));
         return Join(parts, ',');
       }},
      Switch("--device-info", "answer commands with fcDeviceInfo instead of fcDeviceAck", &O::answer_with_device_info),
      Number("--wrong-echo", "N", "the first N answers echo the wrong code", &O::wrong_echo_answers, 0, 1000000),
      Selector("--garble", "spoil the checksum of these frames", &O::garbled),
      Selector("--split", "send these frames in several writes", &O::split),
      Number("--split-pieces", "N", "writes per split frame (2)", &O::split_pieces, 2, 64),
      Number("--split-pause", "MS", "pause between the writes of a split frame (20)", &O::split_pause_ms, 0, kMaxMs),
      Selector("--junk", "put junk bytes before these frames", &O::junk),
      Number("--junk-bytes", "N", "junk bytes each time (5)", &O::junk_bytes, 1, 64),
      Selector("--stray", "put a stray valid frame before these frames", &O::stray),
      {"--stray-kind", "ack|info|spoiled|short",
       "the stray frame: a late fcDeviceAck, an fcDeviceInfo (info), one with a wrong checksum, or an "
       "fcDataRequest without its four bytes (short)",
       [](O& o, const std::string& text) {
         // Any text other than the four names is refused and leaves stray_kind unchanged.
         if (text == "ack")
           o.stray_kind = StrayKind::LateAck;
         else if (text == "info")
           o.stray_kind = StrayKind::DeviceInfo;
         else if (text == "spoiled")
           o.stray_kind = StrayKind::Spoiled;
         else if (text == "short")
           o.stray_kind = StrayKind::ShortRequest;
         else
           return false;
         return true;
       },
       [](const O& o) -> std::optional<std::string> {
         switch (o.stray_kind) {
           // DeviceInfo is the default kind, so it is not printed.
           case StrayKind::DeviceInfo: return std::nullopt;
           case StrayKind::LateAck: return std::string("ack");
           case StrayKind::Spoiled: return std::string("spoiled");
           case StrayKind::ShortRequest: return std::string("short");
         }
         return std::nullopt;
       }},
      Switch("--usb-packets", "send in 64-byte packets about 1 ms apart", &O::usb_packets),
      {"--request-size", "N", "bytes asked for per request (2048)",
       [](O& o, const std::string& text) {
         // The flag accepts 1 to 65535, so a request size of 0 cannot come from the command line.
         const auto value = ParseNumber(text, 1, 65535);
         if (value) o.request_size = static_cast<uint16_t>(*value);
         return value.has_value();
       },
       [](const O& o) -> std::optional<std::string> {
         if (o.request_size == O{}.request_size) return std::nullopt;
         return std::to_string(o.request_size);
       }},
      Number("--request-gap", "MS", "pause from an acknowledgement to the next request (1)", &O::request_gap_ms, 0,
             kMaxMs),
      Number("--program-ms", "MS", "time to program each block before acknowledging it", &O::program_ms, 0, kMaxMs),
      Number("--program-spread", "MS", "each block takes up to MS longer to program (drawn from the seed)",
             &O::program_spread_ms, 0, kMaxMs),
      Number("--stall-after", "K", "stall once K blocks are in", &O::stall_after_blocks, 0, 1000000),
      Number("--stall-ms", "MS", "length of that stall", &O::stall_ms, 0, kMaxMs),
      Number("--ack-blocks", "K", "acknowledge K data frames, then none", &O::acknowledge_blocks, 0, 1000000),
      Number("--hang-up-after", "K", "hang up once block K is acknowledged", &O::hang_up_after_blocks, 0, 1000000),
      Number("--hang-up-at", "N", "hang up in place of sending frame N", &O::hang_up_at_frame, 0, 1000000),
      Number("--zero-request-at", "K", "request K asks for 0 bytes", &O::zero_request_at, 0, 1000000),
      Number("--repeat-id-at", "K", "request K repeats the previous request's first two bytes", &O::repeat_id_at, 1,
             1000000),
      Number("--double-request-at", "K", "requests K and K+1 leave in one write", &O::double_request_at, 0, 1000000),
      Switch("--ack-with-request", "a data acknowledgement and the next request in one write",
             &O::ack_with_next_request),
      Switch("--size-ack-with-request", "the fcImageSize answer and the first request in one write",
             &O::size_ack_with_first_request),
      Switch("--done-behind-request", "the last request and fcDone in one write", &O::done_behind_last_request),
      Number("--extra-requests", "N", "ask for N more blocks than the announced length needs", &O::extra_requests, 0,
             1000000),
      Switch("--done-first", "fcDone straight after the fcImageSize answer, before any request",
             &O::done_before_requests),
      Number("--stop-reading-after", "N", "stop reading the line once N host frames have come",
             &O::stop_reading_after_frames, 0, 1000000),
      Switch("--keep-asking",
             "once reading has stopped, ask again for the unanswered request at the usual pace until giving up "
             "on the host, rather than go quiet",
             &O::keep_asking),
      Switch("--require-host-ack", "fail a host whose data frame comes without fcHostAck of its request ahead of it",
             &O::require_host_ack),
      Number("--done-ack-wait", "MS", "how long to wait for the fcHostAck of fcDone (1000)", &O::done_ack_wait_ms, 0,
             kMaxMs),
      Number("--give-up", "MS", "end the dialogue after this much silence from the host (10000)", &O::give_up_ms, 1,
             kMaxMs),
      {"--seed", "N", "seed for the junk bytes and programming times (1)",
       [](O& o, const std::string& text) {
         // Accepts seeds from 0 up to the largest long long.
         const auto value = ParseNumber(text, 0, std::numeric_limits<long long>::max());
         if (value) o.seed = static_cast<uint64_t>(*value);
         return value.has_value();
       },
       [](const O& o) -> std::optional<std::string> {
         if (o.seed == O{}.seed) return std::nullopt;
         return std::to_string(o.seed);
       }},
  };
  return flags;
}

}  // namespace

// "all" overrides everything else; otherwise first comes before the indices in ascending set
// order, so first=2 with indices {5} gives "first:2,5", and an empty selector gives "".
std::string FrameSelector::Text() const {
  if (all) return "all";
  std::vector<std::string> parts;
  if (first > 0) parts.push_back("first:" + std::to_string(first));
  for (int index : indices) parts.push_back(std::to_string(index));
  return Join(parts, ',');
}

// "all" is only accepted on its own ("all,3" fails); first:N needs N of at least 1, and of several
// first: parts the last one wins; indices run from 0 to 1000000 and duplicates collapse.
std::optional<FrameSelector> FrameSelector::Parse(const std::string& text) {
  FrameSelector selector;
  if (text == "all") {
    selector.all = true;
    return selector;
  }
  for (const auto& part : Split(text, ',')) {
    if (part.starts_with("first:")) {
      const auto value = ParseNumber(part.substr(6), 1, 1000000);
      if (!value) return std::nullopt;
      selector.first = static_cast<int>(*value);
    } else if (const auto value = ParseNumber(part, 0, 1000000)) {
      selector.indices.insert(static_cast<int>(*value));
    } else {
      return std::nullopt;
    }
  }
  // An empty text splits into no parts, and that empty selector is refused here.
  if (selector.Empty()) return std::nullopt;
  return selector;
}

// One generator drives the shuffle and every later pick in order, so the same seed always gives
// the same options.
EmulatorOptions RandomFaults(uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Both bounds are inclusive.
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  // Either all frames, the first one to three, or one to three indices from 0 to 12, with
  // duplicates collapsing.
  auto some_frames = [&] {
    FrameSelector selector;
    switch (pick(0, 2)) {
      case 0: selector.all = true; break;
      case 1: selector.first = pick(1, 3); break;
      default:
        for (int i = pick(1, 3); i > 0; --i) selector.indices.insert(pick(0, 12));
    }
    return selector;
  };

  using Fault = std::function<void(EmulatorOptions&)>;
  // The order of this list is what the shuffle permutes, so inserting or reordering entries
  // changes the mix any given seed produces.
  const std::vector<Fault> faults = {
      [&](EmulatorOptions& o) { o.silent = true; },
      [&](EmulatorOptions& o) {
        // The probe is never picked.
        static constexpr uint8_t kCommands[] = {code::kStart, code::kImageSize, code::kData};
        o.ignored_commands.insert(kCommands[pick(0, 2)]);
      },
      [&](EmulatorOptions& o) { o.answer_with_device_info = true; },
      [&](EmulatorOptions& o) { o.wrong_echo_answers = pick(1, 3); },
      [&](EmulatorOptions& o) { o.garbled = some_frames(); },
      [&](EmulatorOptions& o) {
        o.split = some_frames();
        o.split_pieces = pick(2, 4);
        o.split_pause_ms = pick(1, 30);
      },
      [&](EmulatorOptions& o) {
        o.junk = some_frames();
        o.junk_bytes = pick(1, 16);
      },
      [&](EmulatorOptions& o) {
        o.stray = some_frames();
        // Relies on the enumerators' order, LateAck through ShortRequest as 0 to 3.
        o.stray_kind = static_cast<StrayKind>(pick(0, 3));
      },
      [&](EmulatorOptions& o) { o.usb_packets = true; },
      [&](EmulatorOptions& o) { o.program_ms = pick(1, 30); },
      // Acknowledgements that come after a resend or two.
      [&](EmulatorOptions& o) {
        // At most 600 + 800 = 1400 ms per block, under the 1500 ms of three reply windows that
        // Survivable allows, and 1 + 1400 stays under the 2000 ms watchdog.
        o.program_ms = 600;
        o.program_spread_ms = 800;
      },
      [&](EmulatorOptions& o) {
        o.stall_after_blocks = pick(0, 3);
        o.stall_ms = pick(100, 1500);
      },
      [&](EmulatorOptions& o) { o.acknowledge_blocks = pick(0, 3); },
      [&](EmulatorOptions& o) { o.hang_up_after_blocks = pick(0, 3); },
      [&](EmulatorOptions& o) { o.hang_up_at_frame = pick(0, 12); },
      [&](EmulatorOptions& o) { o.stop_reading_after_frames = pick(0, 8); },
      [&](EmulatorOptions& o) { o.zero_request_at = pick(0, 3); },
      [&](EmulatorOptions& o) {
        // 2549 is the most a data frame carries and 2550 one byte over, which Survivable rejects.
        static constexpr uint16_t kSizes[] = {512, 1024, 2549, 2550, 4096};
        o.request_size = kSizes[pick(0, 4)];
      },
      [&](EmulatorOptions& o) { o.repeat_id_at = pick(1, 3); },
      [&](EmulatorOptions& o) { o.double_request_at = pick(0, 2); },
      [&](EmulatorOptions& o) { o.ack_with_next_request = true; },
      [&](EmulatorOptions& o) { o.size_ack_with_first_request = true; },
      [&](EmulatorOptions& o) { o.done_behind_last_request = true; },
      [&](EmulatorOptions& o) { o.done_before_requests = true; },
  };

  EmulatorOptions options;
  // Kept so that junk bytes and programming times follow the same seed, and so that FaultArguments
  // prints it.
  options.seed = seed;
  std::vector<size_t> order(faults.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Taking the first count entries of the shuffled order picks distinct entries, though two
  // entries that both set program_ms let the later one overwrite the earlier.
  std::shuffle(order.begin(), order.end(), rng);
  const int count = pick(1, 3);
  for (int i = 0; i < count; ++i) faults[order[static_cast<size_t>(i)]](options);
  return options;
}

namespace {

// What a host that keeps to the protocol does, as far as Survivable needs it.
constexpr int kHostAttempts = 3;  // sends of fcStart, fcImageSize and each data frame
// Each of the host's three attempts waits this long, giving 1500 ms in all for a data frame.
constexpr int kHostReplyWindowMs = 500;
constexpr int kHostWatchdogMs = 2000;  // a tick finds no acknowledgement since the last one: failure
constexpr int kMostDataBytes = 2549;   // what a data frame carries

// The requests the device makes for an image of length bytes, as
// Dialogue::NextFrames makes them: their sizes, and whether two leave in one
// write.
struct RequestPlan {
  // Requested byte counts, in the order the requests go out.
  std::vector<uint16_t> sizes;
  // Set when double_request_at actually sent two requests in one write.
  bool joined = false;
};

// Asks until the requests cover length and extra_requests more have gone out; for 5000 bytes at
// 2048 that is 2048, 4096, 6144, three requests, and zero_request_at=1 makes it 2048, 0, 2048,
// 2048. A request_size of 0 would never cover the length, which is why Survivable checks it first.
RequestPlan PlanRequests(const EmulatorOptions& options, uint64_t length) {
  RequestPlan plan;
  uint64_t asked = 0;
  int extra = 0;
  auto all_asked = [&] { return asked >= length && extra >= options.extra_requests; };
  auto request = [&] {
    // Requests count as extra only once the length is covered, so for an empty image every request
    // is extra.
    if (asked >= length) ++extra;
    const int index = static_cast<int>(plan.sizes.size());
    const uint16_t size = index == options.zero_request_at ? 0 : options.request_size;
    plan.sizes.push_back(size);
    asked += size;
  };
  while (!all_asked()) {
    // Decided by the index of the request about to be made, before it is added.
    const bool doubled = static_cast<int>(plan.sizes.size()) == options.double_request_at;
    request();
    // When the first request already ends the plan, there is no second one to join, and joined
    // stays false.
    if (doubled && !all_asked()) {
      plan.joined = true;
      request();
    }
  }
  return plan;
}

}  // namespace

bool Survivable(const EmulatorOptions& o) {
  // A host refuses an image with no data ("File Error") before it starts.
  if (!o.expected_image || o.expected_image->empty()) return false;
  if (o.silent || !o.ignored_commands.empty() || o.wrong_echo_answers > 0) return false;
  if (o.done_before_requests || o.done_behind_last_request) return false;

  // A device that asks for nothing, without end.
  if (o.request_size == 0) return false;
  // Safe to plan here, because request_size has been checked as nonzero.
  const RequestPlan plan = PlanRequests(o, o.expected_image->size());
  const int requests = static_cast<int>(plan.sizes.size());
  if (plan.joined) return false;
  if (std::any_of(plan.sizes.begin(), plan.sizes.end(), [](uint16_t size) { return size > kMostDataBytes; })) {
    return false;
  }
  // With 3 requests, --ack-blocks 3 acknowledges every block and is harmless, while 2 leaves the
  // last block unanswered.
  if (o.acknowledge_blocks >= 0 && o.acknowledge_blocks < requests) return false;
  // Any K up to and including the request count is rejected; only a larger K never comes into
  // play.
  if (o.hang_up_after_blocks >= 0 && o.hang_up_after_blocks <= requests) return false;
  // One probe, three attempts each of fcStart, fcImageSize and every data frame, an fcHostAck per
  // request and one for fcDone; 3 requests give 1 + 3*5 + 3 + 1 = 20.
  const int most_host_frames = 1 + kHostAttempts * (2 + requests) + requests + 1;
  if (o.stop_reading_after_frames >= 0 && o.stop_reading_after_frames < most_host_frames) return false;
  // Rejected whenever it is set, even with no stop-reading limit.
  if (o.keep_asking) return false;

  // The device's frames in order: the probe's answer (one attempt), the
  // answers to fcStart, the answer to fcImageSize, a request and an
  // acknowledgement for each block, fcDone. Only answers to fcStart may be
  // spoiled, and only on a line that neither adds frames nor cuts them,
  // where each spoiled answer costs exactly one attempt.
  const bool line_plain = o.stray.Empty() && o.split.Empty() && !o.usb_packets;
  // Junk frames would not shift the count, but stray, split and USB-packet frames would, so
  // garbling is only judged on a plain line.
  if (!o.garbled.Empty() && !line_plain) return false;
  // Frame 0 is the probe's answer.
  if (o.garbled.Matches(0)) return false;
  int frame = 1;
  // Walks the consecutive spoiled fcStart answers from frame 1; with indices {1,2} it stops at
  // frame 3 as the good answer, while {1,2,3} spoils all three attempts and fails.
  for (int attempt = 1; o.garbled.Matches(frame); ++attempt, ++frame) {
    if (attempt == kHostAttempts) return false;
  }
  ++frame;  // the answer that fcStart takes
  // Adds the size answer, a request and an acknowledgement per block, and fcDone; for {1,2} with 3
  // requests, frame is 4 and device_frames is 4 + 1 + 6 + 1 = 12.
  const int device_frames = frame + 1 + 2 * requests + 1;
  for (int later = frame; later < device_frames; ++later) {
    if (o.garbled.Matches(later)) return false;
  }
  if (o.hang_up_at_frame >= 0 && o.hang_up_at_frame < device_frames) return false;

  // A block programmed for three reply windows or more fails its data frame;
  // a stall and the block after it together as long as a watchdog period
  // trip the watchdog.
  const int longest_program = o.program_ms + o.program_spread_ms;
  if (longest_program >= kHostAttempts * kHostReplyWindowMs) return false;
  // A stall after more blocks than there are requests never happens.
  const bool stalls = o.stall_after_blocks >= 0 && o.stall_after_blocks <= requests;
  // For example, 1 ms gap + 1000 ms stall + 1400 ms programming is 2401 ms, over the watchdog.
  const int longest_gap = o.request_gap_ms + (stalls ? o.stall_ms : 0) + longest_program;
  return longest_gap < kHostWatchdogMs;
}

// Emits each table flag whose write gives a value, in table order: the name, then the value for
// flags that take one; file and line flags are never emitted.
std::vector<std::string> FaultArguments(const EmulatorOptions& options) {
  std::vector<std::string> args;
  for (const Flag& flag : Flags()) {
    const auto value = flag.write(options);
    if (!value) continue;
    args.push_back(flag.name);
    if (flag.value_name) args.push_back(*value);
  }
  return args;
}

// Reads left to right, and a later flag overrides an earlier one; the first error stops parsing
// and returns the options filled in so far together with the message.
ParsedArguments ParseArguments(const std::vector<std::string>& args) {
  ParsedArguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Advances i past the value, so the value is not read as a flag; at the end of the list it
    // returns nullopt without advancing.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    // These are not faults and sit outside the flag table, so FaultArguments never prints them.
    if (arg == "--expect" || arg == "--save" || arg == "--tty" || arg == "--unplug-file") {
      const auto file = value();
      if (!file || file->empty()) {
        parsed.error = arg + " needs a file name";
        return parsed;
      }
      std::string& field = arg == "--expect" ? parsed.expect_file
                           : arg == "--save" ? parsed.save_file
                           : arg == "--tty"  ? parsed.line.tty
                                             : parsed.line.unplug_file;
      field = *file;
      continue;
    }
    const auto flag = std::find_if(Flags().begin(), Flags().end(), [&](const Flag& f) { return arg == f.name; });
    if (flag == Flags().end()) {
      parsed.error = "unknown option " + arg;
      return parsed;
    }
    std::string text;
    // Switches take no value, so the text passed to read stays empty.
    if (flag->value_name) {
      const auto given = value();
      if (!given) {
        parsed.error = arg + " needs a value (" + flag->value_name + ")";
        return parsed;
      }
      text = *given;
    }
    if (!flag->read(parsed.options, text)) {
      parsed.error = "bad value for " + arg + ": " + text;
      return parsed;
    }
  }
  return parsed;
}

std::string UsageText() {
  std::ostringstream text;
  text << "Usage: osdflash-emulator [options]\n"
          "Plays the video transmitter on a pseudo-terminal for one firmware update.\n"
          "Prints the terminal's path on its first line; point the updater at it.\n"
          "Exits 0 when the host behaved and the image arrived intact, 1 when not,\n"
          "2 on a usage or setup error.\n\n"
          "  --expect FILE        compare the received image with this file's bytes\n"
          "  --save FILE          write the received image to FILE\n"
          "  --tty PATH           serve this terminal (a USB gadget's /dev/ttyGS0), made raw,\n"
          "                       instead of a new pseudo-terminal; PATH is the first line\n"
          "  --unplug-file FILE   hang up by unplugging the gadget: an empty line written to\n"
          "                       FILE, its configfs UDC file, rather than closing the line\n"
          "  --help               this text\n\n"
          "Faults (FRAMES: all, first:N, or a list of frame numbers such as 3,5;\n"
          "frames count from 0 in the order the device sends them):\n";
  for (const Flag& flag : Flags()) {
    std::string left = std::string("  ") + flag.name;
    if (flag.value_name) left += std::string(" ") + flag.value_name;
    // Pads the name and value to 23 columns, and always leaves at least one space; "  --silent"
    // becomes 23 wide, while a longer entry such as --stray-kind with its value gets just one
    // space.
    left.resize(std::max<size_t>(left.size() + 1, 23), ' ');
    text << left << flag.help << '\n';
  }
  return text.str();
}

}  // namespace osdflash::emulator
