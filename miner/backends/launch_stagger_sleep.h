#pragma once
// The sleep of a device's first mining launch (the launch stagger). Launchers
// wait through one replaceable function, so that a test sees the delay a
// launch asked for instead of timing the launch.
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace launch_stagger {

using Sleep = void (*)(int64_t delay_ms);

// Sleeps the whole delay, going on after a signal interrupts it.
inline void sleep_ms(int64_t delay_ms) {
  timespec remaining{static_cast<time_t>(delay_ms / 1000), static_cast<long>((delay_ms % 1000) * 1000000)};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// The function first launches sleep with: sleep_ms unless a test replaced it
// (while no launch runs).
inline Sleep& sleeper() {
  static Sleep current = sleep_ms;
  return current;
}

// Waits a positive delay; nothing for 0 or less.
inline void wait_ms(int64_t delay_ms) {
  if (delay_ms > 0) sleeper()(delay_ms);
}

}  // namespace launch_stagger
