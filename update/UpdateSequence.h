#pragma once

namespace osdflash {

struct Session;

inline constexpr int kSystemTimerIntervalMs = 2000;

// Click on the Update picture: runs the whole update, from the press effect to
// "Finished" or the picture that names the failure. Accepts one click per run.
void StartCommuImageClick(Session& session);

// Tick of SystemTimer, the watchdog of the transfer.
void SystemTimerTimer(Session& session);

}  // namespace osdflash
