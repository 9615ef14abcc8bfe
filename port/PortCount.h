#pragma once

#include "port/PortResult.h"

namespace osdflash {

// What a read or write on a port came to: how many bytes went, or why the
// call failed (then none count). As a single number, the way traces show it:
// the count, or the failure's code.
struct PortCount {
  int count = 0;
  PortResult result = PortResult::Ok;

  static constexpr PortCount Bytes(int n) { return {.count = n}; }
  static constexpr PortCount Failure(PortResult failure) { return {.result = failure}; }

  constexpr bool Failed() const { return result != PortResult::Ok; }
  constexpr int Code() const { return Failed() ? ResultCode(result) : count; }

  friend constexpr bool operator==(const PortCount&, const PortCount&) = default;
};

}  // namespace osdflash
