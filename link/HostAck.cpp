#include "link/HostAck.h"

#include <array>

#include "link/Frame.h"
#include "port/SerialKit.h"
#include "update/Session.h"

namespace osdflash {

int SendHostAck(Session& session, uint8_t code) {
  std::array<uint8_t, 8> frame{};
  const uint8_t payload[] = {code};
  BuildFrame(fcHostAck, payload, frame);
  return session.Kit.sio_write(session.ComPortNo, frame.data(), static_cast<int>(frame.size()));
}

}  // namespace osdflash
