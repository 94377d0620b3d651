/*
 * Draws bounded numbers from one Mersenne Twister that all threads share under a mutex.
 */
#include "platform/Random.h"

#include <mutex>
#include <random>

namespace tarvo {

std::uint32_t RandomBelow(std::uint32_t Limit) {
  static std::mutex Guard;
  static std::mt19937 Generator{std::random_device{}()};
  // Also keeps Limit - 1 from wrapping at 0.
  if (Limit <= 1)
    return 0;
  std::lock_guard Lock(Guard);
  return std::uniform_int_distribution<std::uint32_t>(0, Limit - 1)(Generator);
}

} // namespace tarvo
