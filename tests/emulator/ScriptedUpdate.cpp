/*
 * Plays the host side of one update over the link of a Session built on a real serial kit: open
 * the mapped port, send start and image size, then read and assemble frames, answering each data
 * request with an acknowledgement and a data frame of the next image bytes until fcDone. Bytes the
 * link read beyond a reply are fed before any later read, so frames keep their order.
 */
#include "tests/emulator/ScriptedUpdate.h"

#include <array>
#include <memory>
#include <span>

#include "link/CommandExchange.h"
#include "link/Frame.h"
#include "link/FrameAssembler.h"
#include "link/HostAck.h"
#include "port/PortCount.h"
#include "port/PortResult.h"
#include "port/SerialKit.h"
#include "tests/support/NullRegistry.h"
#include "tests/support/RecordingDisplay.h"
#include "tests/support/TestHost.h"
#include "update/Session.h"

namespace osdflash::testing {

bool RunScriptedUpdate(const std::string& slave_path, const std::vector<uint8_t>& image, const HostFaults& faults,
                       MillisecondClock clock) {
  // Any port number serves, since MapPort ties it to slave_path before the open.
  constexpr int kPort = 5;
  SerialKit kit;
  NullRegistry registry;
  RecordingDisplay display;
  TestHost host;
  host.clock = clock;
  auto session = std::make_unique<Session>(kit, registry, display, host);
  session->ComPortNo = kPort;
  kit.MapPort(kPort, slave_path);
  if (kit.sio_open(kPort) != PortResult::Ok) return false;

  const uint32_t length = static_cast<uint32_t>(image.size());
  // The length goes little-endian: 70000 bytes (0x11170) go as 0x70, 0x11, 0x01, 0x00.
  const uint8_t size[] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  DeviceLink& link = session->Link;
  if (!SendCommand(link, fcStart, nullptr, 0) || !SendCommand(link, fcImageSize, size, 4)) return false;

  FrameAssembler assembler;
  size_t position = 0;
  int requests = 0;
  // A device that has said nothing for this long is taken as gone.
  constexpr int64_t kSilenceMs = 1000;
  int64_t deadline = clock() + kSilenceMs;
  std::array<uint8_t, kPollSize> chunk{};
  // Whatever the image-size exchange read past its answer is handled first, before any new read.
  std::vector<uint8_t> pending(link.ReplyTailBytes().begin(), link.ReplyTailBytes().end());
  // The deadline moves only when bytes arrive, so a second with nothing read ends the run with
  // false.
  while (clock() < deadline) {
    if (pending.empty()) {
      kit.WaitForInput(kPort, 10);
      const PortCount n = kit.sio_read(kPort, chunk.data(), kPollSize);
      if (n.Failed()) return false;  // the line is gone
      if (n.count > 0) deadline = clock() + kSilenceMs;
      pending.assign(chunk.begin(), chunk.begin() + n.count);
    }
    std::vector<uint8_t> bytes;
    // Swapping leaves pending empty, so the next pass reads the port unless a request refills it.
    bytes.swap(pending);
    for (std::span<const uint8_t> rest(bytes); !rest.empty();) {
      const auto [outcome, consumed] = assembler.Feed(rest);
      rest = rest.subspan(consumed);
      if (outcome != FrameAssembler::Outcome::ValidFrame) continue;
      if (assembler.Code() == fcDone) {
        // The device's verdict tells whether the last acknowledgement arrived.
        (void)SendHostAck(link, fcDone);
        (void)kit.sio_close(kPort);
        return true;
      }
      if (assembler.Code() != fcDataRequest) continue;
      const size_t count = assembler.RequestedLength();
      std::vector<uint8_t> payload(assembler.RequestHead().begin(), assembler.RequestHead().end());
      // Position runs across requests: with a 100-byte image, position 96 and a request for 8, the
      // payload gets four image bytes and four zeros after the echoed request head.
      for (size_t k = 0; k < count; ++k, ++position) payload.push_back(position < image.size() ? image[position] : 0);
      if (faults.alter_data) faults.alter_data(requests, payload);
      ++requests;
      // A lost acknowledgement shows in the data frame's exchange.
      if (!faults.skip_request_ack) (void)SendHostAck(link, fcDataRequest);
      if (faults.after_request_ack) faults.after_request_ack(requests - 1);
      if (!SendCommand(link, fcData, payload.data(), static_cast<int32_t>(payload.size()))) return false;
      // The rest of this chunk came before what the device sent behind its
      // acknowledgement.
      pending.assign(rest.begin(), rest.end());
      pending.insert(pending.end(), link.ReplyTailBytes().begin(), link.ReplyTailBytes().end());
      // Breaking out makes the outer loop feed the pending bytes next, with no read in between.
      break;
    }
  }
  return false;
}

}  // namespace osdflash::testing
