#pragma once

namespace osdflash {

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is
// closed, and leaves the open ones as they are. A program started with them
// closed (`<&- >&- 2>&-`, a careless service or script) would otherwise hand
// them out to the next files it opens: its output would fill a pipe of its
// own or reach the serial port. Call first thing in main, before anything
// opens a file.
void OpenClosedStandardDescriptors();

}  // namespace osdflash
