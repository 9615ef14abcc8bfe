/*
 * Sends the host's acknowledgement frame: one payload byte plus seven bytes of overhead exactly
 * fill the 8-byte buffer.
 */
#include "link/HostAck.h"

#include <array>

#include "link/DeviceLink.h"
#include "link/Frame.h"
#include "port/PortChannel.h"

namespace osdflash {

PortCount SendHostAck(DeviceLink& link, uint8_t code) {
  std::array<uint8_t, 8> frame{};
  const uint8_t payload[] = {code};
  BuildFrame(fcHostAck, payload, frame);
  return link.Channel.Write(frame.data(), static_cast<int>(frame.size()));
}

}  // namespace osdflash
