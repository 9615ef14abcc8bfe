#pragma once

#include <cstdint>

#include "link/ExchangeOutcome.h"

namespace osdflash {

struct DeviceLink;

// Builds the command frame in TxFrame, purges the port and awaits the answer
// as AwaitAnswer does. Nothing is written when the payload does not fit
// TxFrame. fcProbe gets one attempt and a 50 ms reply window, the other
// commands three attempts and 500 ms. Once the stop flag is set, every ending
// but Acknowledged is Stopped.
ExchangeOutcome ExchangeCommand(DeviceLink& link, uint8_t code, const uint8_t* payload, int32_t length);

// Sends frame and awaits an fcDeviceAck echoing its code, or any fcDeviceInfo;
// resends on a wrong answer or a reply window run out, up to attempts sends.
// A resend for a wrong answer keeps the bytes that came behind it, and the
// last attempt waits out its window whatever it rejects.
// On Acknowledged, DeviceLink::ReplyTail holds the bytes that followed the
// accepted answer in the same poll.
ExchangeOutcome AwaitAnswer(DeviceLink& link, const uint8_t* frame, int32_t length, int32_t attempts);

// ExchangeCommand and AwaitAnswer as 1 (acknowledged) or 0 (any other ending).
uint8_t SendCommand(DeviceLink& link, uint8_t code, const uint8_t* payload, int32_t length);
uint8_t TransmitAndAwait(DeviceLink& link, const uint8_t* frame, int32_t length, int32_t attempts);

}  // namespace osdflash
