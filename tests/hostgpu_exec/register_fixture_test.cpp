// A register holds nothing defined until the kernel writes it: on the host
// device the kernels' automatic variables start from bits that differ in
// every thread and under every seed (the same again when a run is replayed),
// so a value used before its first write gives a wrong result on every run,
// not whatever an earlier fiber left on the reused stack (often the right
// zero), and two threads' unset values combined never cancel.
#include <set>
#include <vector>

#include "fixture_runner.h"

namespace {

using fixtures::Fixture;

constexpr unsigned kThreads = 64;
constexpr unsigned kSteps = 8;
constexpr unsigned kValues = 4;
constexpr uint32_t kCarry = 0x2545f491u;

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

uint32_t chain_of(unsigned thread, uint32_t start) {
  uint32_t chain = start;
  for (unsigned step = 0; step < kSteps; ++step) {
    uint32_t fold = 0;
    for (unsigned v = 0; v < kValues; ++v) fold ^= value(thread, step, v);
    chain = rotl13(chain) ^ fold;
  }
  return chain;
}

// A candidate's transcript is the XOR of the chains of two threads (t and
// t + 32, combined through shared memory); the faulty form never clears the
// chain, so the candidate carries both threads' unset words, which cancel
// only if the two threads' registers start alike.
template <bool kMended>
__global__ void pair_transcript_kernel(int* out) {
  __shared__ uint32_t chains[kThreads];
  uint32_t chain;
  if constexpr (kMended) chain = 0;
  for (unsigned step = 0; step < kSteps; ++step) {
    uint32_t fold = 0;
    for (unsigned v = 0; v < kValues; ++v) fold ^= value(threadIdx.x, step, v);
    chain = rotl13(chain) ^ fold;
  }
  chains[threadIdx.x] = chain;
  __syncthreads();
  if (threadIdx.x < kThreads / 2) {
    out[blockIdx.x * kThreads / 2 + threadIdx.x] = static_cast<int>(chains[threadIdx.x] ^ chains[threadIdx.x + kThreads / 2]);
  }
}

int expected_pair(unsigned candidate) {
  const unsigned t = candidate % (kThreads / 2);
  return static_cast<int>(chain_of(t, 0) ^ chain_of(t + kThreads / 2, 0));
}

// A carry written at the end of each step and read at its start: the faulty
// form sets it only there, so the first step reads it unset (a compiler
// that takes an unset value to be any value may fold it into the later one).
template <bool kMended>
__global__ void late_carry_kernel(int* out) {
  uint32_t carry;
  if constexpr (kMended) carry = kCarry;
  uint32_t sum = 0;
  for (unsigned step = 0; step < kSteps; ++step) {
    sum = rotl13(sum) ^ (value(threadIdx.x, step, 0) + carry);
    carry = kCarry;
  }
  out[blockIdx.x * kThreads + threadIdx.x] = static_cast<int>(sum);
}

int expected_late_carry(unsigned slot) {
  uint32_t sum = 0;
  for (unsigned step = 0; step < kSteps; ++step) sum = rotl13(sum) ^ (value(slot % kThreads, step, 0) + kCarry);
  return static_cast<int>(sum);
}

const Fixture kFoldWord{"a fold word used before its first write", dim3(2), dim3(kThreads),
                        [](bool m, int* o) { m ? fold_word_kernel<true>(o) : fold_word_kernel<false>(o); },
                        [](unsigned t) { return static_cast<int>(chain_of(t % kThreads, 0)); }, 2 * kThreads,
                        nullptr};
const Fixture kPairTranscript{"two threads' unset chains combined by XOR", dim3(2), dim3(kThreads),
                              [](bool m, int* o) { m ? pair_transcript_kernel<true>(o) : pair_transcript_kernel<false>(o); },
                              expected_pair, kThreads, nullptr};
const Fixture kLateCarry{"a carry first written late in the loop that reads it", dim3(2), dim3(kThreads),
                         [](bool m, int* o) { m ? late_carry_kernel<true>(o) : late_carry_kernel<false>(o); },
                         expected_late_carry, 2 * kThreads, nullptr};

// The outputs of one run of the faulty form.
std::vector<int> faulty_outputs(const Fixture& f, const char* seed) {
  if (seed != nullptr) setenv("HOSTGPU_HOSTILE", seed, 1);
  std::vector<int> out(f.outputs, -1);
  hostgpu::GridLaunch launch;
  launch.grid = f.grid;
  launch.block = f.block;
  EXPECT_EQ(hostgpu::execute_grid(launch, [&] { f.body(false, out.data()); }), cudaSuccess);
  unsetenv("HOSTGPU_HOSTILE");
  return out;
}

#if defined(KORVATH_CI_HOSTILE_SEED)
constexpr const char* kBuildSeed = KORVATH_CI_HOSTILE_SEED;
#else
constexpr const char* kBuildSeed = nullptr;
#endif

TEST(RegisterFixtureTest, AValueUsedBeforeItsFirstWriteGivesAWrongResultOnEveryRun) {
  for (const Fixture* f : {&kFoldWord, &kPairTranscript, &kLateCarry}) {
    // Ordered too: the unset bits do not need a hostile schedule.
    const fixtures::Outcome ordered = fixtures::run(*f, false, nullptr);
    EXPECT_EQ(ordered.result, cudaSuccess) << f->fault << ": " << ordered.fault;
    EXPECT_FALSE(ordered.right) << f->fault << " passed ordered";
    if (kBuildSeed != nullptr) {
      const fixtures::Outcome built = fixtures::run(*f, false, kBuildSeed);
      EXPECT_FALSE(built.right) << f->fault << " passed under the build's seed " << kBuildSeed;
    }
    fixtures::expect_caught(*f);
    fixtures::expect_mended_passes(*f);
  }
}

// What two threads' unset chains leave in each candidate: never zero, other
// under another seed (and ordered), the same when a run is replayed.
TEST(RegisterFixtureTest, TwoThreadsUnsetRegistersDifferAndFollowTheSeed) {
  const auto residue = [](const char* seed) {
    std::vector<int> out = faulty_outputs(kPairTranscript, seed);
    for (unsigned c = 0; c < out.size(); ++c) out[c] ^= expected_pair(c);
    return out;
  };
  std::set<std::vector<int>> distinct;
  for (const char* seed : {static_cast<const char*>(nullptr), fixtures::kSeeds[0], fixtures::kSeeds[1]}) {
    const std::vector<int> first = residue(seed);
    EXPECT_EQ(residue(seed), first) << "replayed, seed " << (seed ? seed : "none");
    for (unsigned c = 0; c < first.size(); ++c) {
      EXPECT_NE(first[c], 0) << "candidate " << c << ", seed " << (seed ? seed : "none");
    }
    // The same thread of another block starts from other bits.
    EXPECT_NE(std::vector<int>(first.begin(), first.begin() + kThreads / 2),
              std::vector<int>(first.begin() + kThreads / 2, first.end()));
    distinct.insert(first);
  }
  EXPECT_EQ(distinct.size(), 3u);
}

}  // namespace
