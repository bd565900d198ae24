// A register holds nothing defined until the kernel writes it: the kernels'
// automatic variables start from a fill pattern on the host device, so a
// value used before its first write gives a wrong result on every run, not
// whatever an earlier fiber left on the reused stack (often the right zero).
#include "fixture_runner.h"

namespace {

using fixtures::Fixture;

constexpr unsigned kThreads = 64;
constexpr unsigned kSteps = 8;
constexpr unsigned kValues = 4;

__host__ __device__ inline uint32_t value(unsigned thread, unsigned step, unsigned v) {
  return (thread + 1) * 0x9e3779b9u ^ (step * kValues + v) * 0x85ebca6bu;
}

__host__ __device__ inline uint32_t rotl13(uint32_t x) { return x << 13 | x >> 19; }

// Each thread folds its values into one word per step and chains the steps'
// words, as a transcript does; the faulty form never clears the step's fold
// word, so every step starts from whatever the register held.
template <bool kMended>
__global__ void fold_word_kernel(int* out) {
  uint32_t chain = 0;
  for (unsigned step = 0; step < kSteps; ++step) {
    uint32_t fold;
    if constexpr (kMended) fold = 0;
    for (unsigned v = 0; v < kValues; ++v) fold ^= value(threadIdx.x, step, v);
    chain = rotl13(chain) ^ fold;
  }
  out[blockIdx.x * kThreads + threadIdx.x] = static_cast<int>(chain);
}

int expected_chain(unsigned thread) {
  uint32_t chain = 0;
  for (unsigned step = 0; step < kSteps; ++step) {
    uint32_t fold = 0;
    for (unsigned v = 0; v < kValues; ++v) fold ^= value(thread, step, v);
    chain = rotl13(chain) ^ fold;
  }
  return static_cast<int>(chain);
}

TEST(RegisterFixtureTest, AFoldWordUsedBeforeItsFirstWriteGivesAWrongResultOnEveryRun) {
  const Fixture f{"a fold word used before its first write", dim3(2), dim3(kThreads),
                  [](bool m, int* o) { m ? fold_word_kernel<true>(o) : fold_word_kernel<false>(o); }, [](unsigned t) { return expected_chain(t % kThreads); },
                  2 * kThreads, nullptr};
  // Ordered too: the fill does not depend on the schedule.
  const fixtures::Outcome ordered = fixtures::run(f, false, nullptr);
  EXPECT_EQ(ordered.result, cudaSuccess) << ordered.fault;
  EXPECT_FALSE(ordered.right);
  fixtures::expect_caught(f);
  fixtures::expect_mended_passes(f);
}

}  // namespace
