// The seed of a randomized test: QLNIO_TEST_SEED when it is set, otherwise a fresh one. Tests put it
// in their trace (SCOPED_TRACE(SeedTrace(seed))) so a failure names the seed that repeats it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace qln::testing {

inline uint32_t TestSeed() {
  const char* text = std::getenv("QLNIO_TEST_SEED");
  return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : std::random_device{}();
}

inline std::string SeedTrace(uint32_t seed) { return "QLNIO_TEST_SEED=" + std::to_string(seed); }

}  // namespace qln::testing
