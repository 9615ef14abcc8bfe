// The look for another program on a port, by itself, for syscall_bench to
// count under strace: holder_look PORT LOOKS looks LOOKS times (each a fresh
// reading of /proc, and the lock folders), so that the counts of LOOKS and of
// none differ by the looks alone. Exits 0 when the last look found nobody,
// 1 when it found a holder, 2 on a wrong call.

#include <cstdio>
#include <cstdlib>

#include "port/PortHolders.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: holder_look PORT LOOKS\n");
    return 2;
  }
  const int looks = std::atoi(argv[2]);
  bool held = false;
  for (int i = 0; i < looks; ++i) held = !osdflash::PortHolders(argv[1]).empty();
  return held ? 1 : 0;
}
