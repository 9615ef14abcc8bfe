#pragma once

namespace osdflash {

struct Session;

inline constexpr int kSystemTimerIntervalMs = 2000;

// Click on the Update picture: runs the whole update, from the press effect to
// "Finished" or the picture that names the failure. Accepts one click per run.
void StartCommuImageClick(Session& session);

// Tick of SystemTimer, the watchdog of the transfer.
void SystemTimerTimer(Session& session);

// What closing the window does to an update: CloseRequested first, so a
// running update stops at its next test of the flag, then the port let go.
void CloseUpdate(Session& session);

}  // namespace osdflash
