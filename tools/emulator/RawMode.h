#pragma once

namespace osdflash::emulator {

// Puts the terminal open on fd into raw mode for the device's side of the
// line: no echo, no line editing, no CR/LF translation, no software or
// hardware flow control, the modem lines ignored; a read returns at once with
// what is there. Every byte value passes unchanged both ways. Throws
// std::system_error (naming what) when the terminal refuses, or when it
// reads back still echoing or cooked.
void MakeRaw(int fd, const char* what);

}  // namespace osdflash::emulator
