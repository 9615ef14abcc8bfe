#pragma once

#include "port/SerialKit.h"
#include "trace/WireTrace.h"
#include "update/Session.h"

namespace osdflash {

// Hands trace every layer's events of session's update: the kit's calls, the
// link's exchanges and the watchdog's ticks, so that none goes untold. The
// trace must outlive the kit's and the session's use of it.
inline void AttachWireTrace(SerialKit& kit, Session& session, WireTrace& trace) {
  kit.SetTrace(&trace);
  session.Link.Trace = &trace;
  session.Trace = &trace;
}

}  // namespace osdflash
