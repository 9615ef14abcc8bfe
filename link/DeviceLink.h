#pragma once

#include <array>
#include <cstdint>

#include "link/ExchangeOutcome.h"

namespace osdflash {

class SerialKit;
class Host;

inline constexpr int32_t kTxFrameSize = 2560;
inline constexpr int32_t kPollSize = 256;  // one poll's read buffer

// What the command exchange works on: the port it talks through, the host
// that pumps and times it, the flag that stops it, and its own buffers. The
// port number and the stop flag belong to whoever owns the link; it reads
// them as they are at each step.
struct DeviceLink {
  DeviceLink(SerialKit& kit, Host& host, const int32_t& port, const uint8_t& stop_requested)
      : Kit(kit), Platform(host), ComPortNo(port), CloseRequested(stop_requested) {}
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  SerialKit& Kit;
  Host& Platform;
  const int32_t& ComPortNo;
  const uint8_t& CloseRequested;

  std::array<uint8_t, kTxFrameSize> TxFrame{};
  // The bytes that followed the accepted answer in the last poll of the latest
  // command exchange: the device may already have sent its next frame.
  std::array<uint8_t, kPollSize> ReplyTail{};
  int32_t ReplyTailLength = 0;
  // How the latest command exchange ended; its 0 covers several endings.
  ExchangeOutcome LastExchange = ExchangeOutcome::Acknowledged;
};

}  // namespace osdflash
