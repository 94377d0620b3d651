// Drives the calling thread's message loop in a test until a condition
// holds, the way the gateway waits for its components.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/MessageLoop.h"

namespace tarvo::test {

/// Pumps the calling thread's message loop until Done holds or Limit passes
/// (false then); what is ready when Done holds is still delivered.
inline bool PumpUntil(const std::function<bool()> &Done, std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
  const auto Deadline = std::chrono::steady_clock::now() + Limit;
  auto &Loop = TMessageLoop::Current();
  while (!Done()) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left <= std::chrono::milliseconds(0))
      return false;
    Loop.WaitMessageFor(std::min(Left, std::chrono::milliseconds(100)));
  }
  Loop.ProcessMessages();
  return true;
}

} // namespace tarvo::test
