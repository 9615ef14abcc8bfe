#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace osdflash::fuzz {

// One input for the seeded runner, shaped for its target; each fuzz target
// supplies its own.
std::vector<uint8_t> SeededInput(std::mt19937_64& rng);

}  // namespace osdflash::fuzz
