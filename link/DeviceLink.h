#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace osdflash {

class ExchangeTrace;
class Host;
class PortChannel;

inline constexpr int32_t kTxFrameSize = 2560;
inline constexpr int32_t kPollSize = 256;  // one poll's read buffer

// What the command exchange works on: the channel it talks through, the host
// that pumps and times it, the flag that stops it, and its own buffers. The
// stop flag belongs to whoever owns the link; it is read as it is at each step.
struct DeviceLink {
  DeviceLink(PortChannel& channel, Host& host, const uint8_t& stop_requested)
      : Channel(channel), Platform(host), CloseRequested(stop_requested) {}
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  PortChannel& Channel;
  Host& Platform;
  const uint8_t& CloseRequested;
  // Where the exchanges' events go for a wire trace, named by the channel's
  // port; none when null. Whoever sets up the link hands it one.
  ExchangeTrace* Trace = nullptr;

  std::array<uint8_t, kTxFrameSize> TxFrame{};
  // The bytes that followed the accepted answer in the last poll of the latest
  // command exchange: the device may already have sent its next frame.
  std::array<uint8_t, kPollSize> ReplyTail{};
  int32_t ReplyTailLength = 0;

  // The ReplyTailLength bytes of ReplyTail.
  std::span<const uint8_t> ReplyTailBytes() const {
    return std::span(ReplyTail).first(static_cast<size_t>(ReplyTailLength));
  }
};

}  // namespace osdflash
