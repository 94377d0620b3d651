// The process's one source of random numbers for names and log tags (not
// for secrets: session tokens take theirs from OpenSSL).
#pragma once

#include <cstdint>

namespace tarvo {

/// A number from 0 to Limit - 1, evenly drawn; safe from any thread. The
/// generator is seeded once per process from std::random_device.
std::uint32_t RandomBelow(std::uint32_t Limit);

} // namespace tarvo
