// Runs a fuzz target without libFuzzer: feeds it inputs drawn from a seeded
// random stream, so CTest can run it quickly and a failure replays from its
// seed.
//   <target>_seeded [--seed N] [--runs N]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/SeededInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  uint64_t seed = std::random_device{}();
  long runs = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seed N] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  std::printf("seed %llu, %ld runs\n", static_cast<unsigned long long>(seed), runs);
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  for (long run = 0; run < runs; ++run) {
    osdflash::fuzz::FuzzContext() = "seed " + std::to_string(seed) + ", run " + std::to_string(run);
    const std::vector<uint8_t> input = osdflash::fuzz::SeededInput(rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("all runs kept every invariant\n");
  return 0;
}
