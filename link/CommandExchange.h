#pragma once

#include <cstdint>

namespace osdflash {

struct DeviceLink;

// How long one cycle of a waiting exchange or transfer loop may block on the
// port before it pumps the window's messages again.
inline constexpr int kIdleBoundMs = 5;

// Builds the command frame in TxFrame, purges the port and runs
// TransmitAndAwait: 1 when the device acknowledged, 0 when it did not, when
// the window was closed, or when the payload does not fit TxFrame (then
// nothing is written). fcProbe gets one attempt and a 50 ms reply window, the
// other commands three attempts and 500 ms. DeviceLink::LastExchange tells
// afterwards how the exchange ended.
uint8_t SendCommand(DeviceLink& link, uint8_t code, const uint8_t* payload, int32_t length);

// Sends frame and awaits an fcDeviceAck echoing its code, or any fcDeviceInfo;
// resends on a wrong answer or a reply window run out, up to attempts sends.
// On 1, DeviceLink::ReplyTail holds the bytes that followed the accepted answer
// in the same poll.
uint8_t TransmitAndAwait(DeviceLink& link, const uint8_t* frame, int32_t length, int32_t attempts);

}  // namespace osdflash
