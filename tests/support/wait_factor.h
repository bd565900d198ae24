#pragma once
// How much longer the tests' own waits are (a scripted peer waiting for the
// miner, a child run's deadline, a condition polled for): the sanitizer
// builds run several times slower, and ctest gives their tests the factor of
// the build (KORVATH_TEST_WAIT_FACTOR). Only waits that bound a hang are
// scaled; a test never asserts how long something took.
#include <chrono>
#include <cstdlib>

namespace korvath_test {

// The factor from the environment: a whole number from 1 to 100, else 1.
inline int wait_factor() {
  static const int factor = [] {
    const char* text = std::getenv("KORVATH_TEST_WAIT_FACTOR");
    if (text == nullptr) return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 100) return 1;
    return static_cast<int>(value);
  }();
  return factor;
}

// Read while the program starts, before any test has a thread: a scripted
// peer's first wait would otherwise call getenv while the test's own thread
// sets HOSTGPU_DEVICES, and setenv may move the environment under it.
inline const int wait_factor_at_start = wait_factor();

// A wait in milliseconds scaled by the factor; a wait of 0 or less (poll at
// once, wait forever) is left alone.
inline int scaled_ms(int ms) {
  if (ms <= 0) return ms;
  const long long scaled = static_cast<long long>(ms) * wait_factor();
  return scaled > 2'000'000'000 ? 2'000'000'000 : static_cast<int>(scaled);
}

template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> wait) {
  return wait * wait_factor();
}

}  // namespace korvath_test
