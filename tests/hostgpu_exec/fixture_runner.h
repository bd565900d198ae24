#pragma once
// Fixture kernels for the stand-in's hostile freedoms and lifetime rules:
// each has one fault that a GPU may expose and a mended form. A table of
// them runs each faulty kernel under three fixed hostile seeds (it must fail
// the launch naming the fault, or give a wrong result) and each mended one
// ordered and under the same seeds (it must pass); a fault the stand-in sees
// whatever the schedule, ordered and under twelve.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/gpu_platform.h"
#include "hostgpu/executor.h"
#include "tile_map.h"

namespace fixtures {

// Fixed, so that the table replays; each is one hostile run.
inline const char* const kSeeds[] = {"1", "20261211", "987654321"};
// Three more, for the fixtures that must be caught on every seed.
inline const char* const kMoreSeeds[] = {"2", "4093", "3141592653"};
// And six more, for the faults the stand-in sees whatever the schedule.
inline const char* const kLastSeeds[] = {"3", "65537", "271828182", "16777259", "424242", "4000000007"};

struct Setting {
  const char* variable;
  const char* value;
};

struct Fixture {
  const char* fault;
  dim3 grid;
  dim3 block;
  std::function<void(bool mended, int* out)> body;
  std::function<int(unsigned)> expected;  // per output slot
  unsigned outputs;
  const char* fault_text;  // a launch fault naming this, or null: a wrong result
  size_t shared_bytes = 0;
  dim3 cluster = dim3(1);
  unsigned blocks_per_sm = 0;
  std::vector<Setting> settings = {};  // besides the hostile ones
  const void* kernel = nullptr;  // the launched kernel, for faults that name it
  std::function<void()> reset = nullptr;  // before each launch: state the kernel keeps besides `out`
  int compute_capability = 0;             // of the device it runs on (0: below 9.0)
  bool out_is_device_memory = false;      // the race checker follows the kernel's accesses to `out`
};

struct Outcome {
  cudaError_t result;
  std::string fault;
  bool right;
};

inline Outcome run(const Fixture& f, bool mended, const char* seed) {
  if (seed != nullptr) setenv("HOSTGPU_HOSTILE", seed, 1);
  for (const Setting& s : f.settings) setenv(s.variable, s.value, 1);
  std::vector<int> out(f.outputs, -1);
  if (f.reset) f.reset();
  hostgpu::GridLaunch launch;
  launch.grid = f.grid;
  launch.block = f.block;
  launch.dynamic_shared_bytes = f.shared_bytes;
  launch.cluster = f.cluster;
  launch.blocks_per_sm = f.blocks_per_sm;
  launch.kernel = f.kernel;
  launch.compute_capability = f.compute_capability;
  if (f.out_is_device_memory) launch.device_memory = {{out.data(), out.size() * sizeof(int)}};
  Outcome outcome;
  outcome.result = hostgpu::execute_grid(launch, [&] { f.body(mended, out.data()); });
  outcome.fault = outcome.result == cudaSuccess ? "" : hostgpu::last_kernel_fault();
  unsetenv("HOSTGPU_HOSTILE");
  for (const Setting& s : f.settings) unsetenv(s.variable);
  outcome.right = true;
  for (unsigned i = 0; i < f.outputs; ++i) outcome.right = outcome.right && out[i] == f.expected(i);
  return outcome;
}

inline void expect_caught(const Fixture& f, const Outcome& o, const std::string& how) {
  if (f.fault_text != nullptr) {
    EXPECT_EQ(o.result, cudaErrorLaunchFailure) << f.fault << ", " << how;
    EXPECT_NE(o.fault.find(f.fault_text), std::string::npos) << f.fault << ", " << how << ": " << o.fault;
  } else {
    EXPECT_TRUE(o.result != cudaSuccess || !o.right) << f.fault << " passed, " << how;
  }
}

inline void expect_caught(const Fixture& f, const std::vector<const char*>& seeds) {
  for (const char* seed : seeds) expect_caught(f, run(f, false, seed), std::string("seed ") + seed);
}

inline void expect_caught(const Fixture& f) { expect_caught(f, {kSeeds[0], kSeeds[1], kSeeds[2]}); }

// kSeeds and kMoreSeeds.
inline std::vector<const char*> six_seeds() {
  return {kSeeds[0], kSeeds[1], kSeeds[2], kMoreSeeds[0], kMoreSeeds[1], kMoreSeeds[2]};
}

// All twelve.
inline std::vector<const char*> twelve_seeds() {
  std::vector<const char*> seeds = six_seeds();
  seeds.insert(seeds.end(), std::begin(kLastSeeds), std::end(kLastSeeds));
  return seeds;
}

// Runs a faulty kernel under seeds 1 to `seeds`: how many of them catch it.
inline unsigned caught_under_seeds(const Fixture& f, unsigned seeds) {
  unsigned caught = 0;
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    const Outcome o = run(f, false, std::to_string(seed).c_str());
    caught += o.result != cudaSuccess || !o.right;
  }
  return caught;
}

// The seeds a race's share is measured over: 40, or KORVATH_RACE_SEEDS
// (scripts/race_shares measures over more).
inline unsigned race_share_seeds() {
  const char* text = std::getenv("KORVATH_RACE_SEEDS");
  const int seeds = text == nullptr ? 0 : std::atoi(text);
  return seeds > 0 ? static_cast<unsigned>(seeds) : 40u;
}

// For the faults the stand-in sees whatever the schedule: each faulty kernel
// caught, and its mended twin passing, ordered and under all twelve seeds.
inline void check_everywhere(const Fixture& f) {
  std::vector<const char*> seeds = twelve_seeds();
  seeds.insert(seeds.begin(), nullptr);
  for (const char* seed : seeds) {
    const std::string how = seed == nullptr ? std::string("ordered") : std::string("seed ") + seed;
    expect_caught(f, run(f, false, seed), how);
    const Outcome mended = run(f, true, seed);
    EXPECT_EQ(mended.result, cudaSuccess) << f.fault << ", mended, " << how << ": " << mended.fault;
    EXPECT_TRUE(mended.right) << f.fault << ", mended, " << how;
  }
}

inline void expect_mended_passes(const Fixture& f) {
  for (const char* seed : {static_cast<const char*>(nullptr), kSeeds[0], kSeeds[1], kSeeds[2]}) {
    const Outcome o = run(f, true, seed);
    EXPECT_EQ(o.result, cudaSuccess) << f.fault << ", seed " << (seed ? seed : "none") << ": " << o.fault;
    EXPECT_TRUE(o.right) << f.fault << ", seed " << (seed ? seed : "none");
  }
}

}  // namespace fixtures
