#pragma once

#include "link/ExchangeTrace.h"
#include "port/PortTrace.h"
#include "update/UpdateTrace.h"

namespace osdflash {

// Watches all that goes over the device link: the serial kit's calls, the
// command exchanges and the update's watchdog ticks, each told by its own
// layer. One object hears them all, so that their lines come in the order
// they happened.
class WireTrace : public PortTrace, public ExchangeTrace, public UpdateTrace {};

}  // namespace osdflash
