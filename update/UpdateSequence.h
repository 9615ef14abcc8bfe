#pragma once

#include <cstdint>

#include "link/Frame.h"
#include "update/Session.h"

namespace osdflash {

inline constexpr int kSystemTimerIntervalMs = 2000;
// The most image bytes one data frame carries: TxFrame less the frame's own
// seven bytes and the four echoed request bytes.
inline constexpr int32_t kMaxDataBytes = kTxFrameSize - static_cast<int32_t>(kFrameOverhead) - 4;

// Click on the Update picture: runs the whole update, from the press effect to
// "Finished" or the picture that names the failure. Accepts one click per run.
void StartCommuImageClick(Session& session);

// Tick of SystemTimer, the watchdog of the transfer.
void SystemTimerTimer(Session& session);

// What closing the window does to an update: CloseRequested first, so a
// running update stops at its next test of the flag, then the port let go.
void CloseUpdate(Session& session);

}  // namespace osdflash
