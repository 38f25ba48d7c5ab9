// The kernel's connection tracking, over ctnetlink: what the connection
// leaves behind in it when it ends.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/foundation/errors.h"

namespace kestrune {

// Removes every tracked flow, IPv4 and IPv6, whose connection mark is mark in
// the bits of mask, in the calling thread's network namespace; waits for the
// kernel's answer within bound.
[[nodiscard]] Status ForgetMarkedFlows(uint32_t mark, uint32_t mask = 0xffffffffu,
                                       std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace kestrune
