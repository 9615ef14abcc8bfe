#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/Host.h"

namespace osdflash::testing {

// What the scripted host does wrong on purpose.
struct HostFaults {
  bool skip_request_ack = false;
  // Runs where the acknowledgement of request `index` goes out (or would),
  // before its data frame and the purge ahead of it.
  std::function<void(int index)> after_request_ack{};
  // May change the payload of the data frame that answers request `index`.
  std::function<void(int index, std::vector<uint8_t>& payload)> alter_data{};
};

// Plays a plain host through one whole update against the device at
// slave_path, with the link's own exchange: start, image size, one host
// acknowledgement and data frame per request, then the acknowledgement of
// fcDone. Returns false when the device fell silent for a second (on clock)
// before fcDone, or the line went down.
bool RunScriptedUpdate(const std::string& slave_path, const std::vector<uint8_t>& image, const HostFaults& faults = {},
                       MillisecondClock clock = SteadyMilliseconds);

}  // namespace osdflash::testing
