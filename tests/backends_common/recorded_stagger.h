#pragma once
// For the life of the object, first launches record the stagger they ask for
// instead of sleeping it, so that a test checks the delay, not a launch's time.
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "backends/launch_stagger_sleep.h"

class RecordedStaggerSleeps {
 public:
  RecordedStaggerSleeps() : saved_(launch_stagger::sleeper()) {
    take();
    launch_stagger::sleeper() = &record;
  }
  ~RecordedStaggerSleeps() { launch_stagger::sleeper() = saved_; }
  RecordedStaggerSleeps(const RecordedStaggerSleeps&) = delete;
  RecordedStaggerSleeps& operator=(const RecordedStaggerSleeps&) = delete;

  // The delays asked for since the last take, oldest first.
  std::vector<int64_t> take() const {
    std::lock_guard<std::mutex> lock(mutex());
    return std::exchange(delays(), {});
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<int64_t>& delays() {
    static std::vector<int64_t> d;
    return d;
  }
  static void record(int64_t delay_ms) {
    std::lock_guard<std::mutex> lock(mutex());
    delays().push_back(delay_ms);
  }
  launch_stagger::Sleep saved_;
};
