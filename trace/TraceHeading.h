#pragma once

#include <string>
#include <vector>

namespace osdflash {

// What a trace's heading says about the run, so that a trace attached to a
// bug report tells on which system and with which file it was made.

// The kernel as uname(2) names it: "Linux 6.1.0-18-amd64 #1 SMP ... x86_64".
std::string KernelText();

// Words as a shell would read them back: quoted where they hold anything but
// letters, digits and -_./=:,+@%.
std::string ShellWords(const std::vector<std::string>& words);

// This process's command line, from /proc/self/cmdline; empty when unknown.
std::vector<std::string> OwnCommandLine();

// An image file: its absolute path and size ("/home/me/fw.bin, 101574
// bytes"), or why it has none ("/home/me/fw.bin: not found").
std::string ImageFileText(const std::string& file);

}  // namespace osdflash
