// mbarrier.try_wait may say no before the phase completes (its time limit
// may pass first): a kernel whose bounded loop of tests goes on when the
// loop gives up reads the stage before the copy has landed, under every
// hostile seed; the same kernel testing until a test passes reads it whole.
#include <string>
#include <vector>

#include "core/device_instructions.h"
#include "fixture_runner.h"

namespace {

using namespace device_instructions;
using fixtures::Fixture;

constexpr unsigned kThreads = 64;

// The seed of this build's hostile test runs, when it has them.
#if defined(KORVATH_CI_HOSTILE_SEED)
constexpr const char* kBuildSeed = KORVATH_CI_HOSTILE_SEED;
#else
constexpr const char* kBuildSeed = "";
#endif

// Thread 0 fills four stages by bulk copy, each counted on a barrier of its
// own; every thread tests each stage's barrier up to `tries` times (mended:
// until a test passes) and then reads the stage.
constexpr unsigned kStages = 4;

__global__ void bounded_wait_kernel(bool mended, int tries, const CUtensorMap* map, int* out) {
  __shared__ uint64_t full[kStages];
  unsigned char* stages = korvath_dynamic_shared<unsigned char>();
  if (threadIdx.x == 0) {
    for (unsigned s = 0; s < kStages; ++s) mbarrier_init(&full[s], 1);
    mbarrier_init_fence();
  }
  __syncthreads();
  if (threadIdx.x == 0) {
    for (unsigned s = 0; s < kStages; ++s) {
      mbarrier_arrive_expect_tx(&full[s], kThreads);
      tma_load_2d(stages + s * kThreads, map, 0, 0, &full[s]);
    }
  }
  int sum = 0;
  for (unsigned s = 0; s < kStages; ++s) {
    bool complete = false;
    for (int tried = 0; !complete && (mended || tried < tries); ++tried) {
      complete = mbarrier_try_wait_parity(&full[s], 0);
    }
    sum += stages[s * kThreads + threadIdx.x];
  }
  out[threadIdx.x] = sum;
}

Fixture bounded_wait(int tries) {
  static const CUtensorMap map = fixtures::tile_map(kThreads);
  Fixture f{"a bounded loop of try_wait that reads the stage when it gives up", dim3(1), dim3(kThreads),
            [tries](bool m, int* o) { bounded_wait_kernel(m, tries, &map, o); },
            [](unsigned t) { return static_cast<int>(kStages * fixtures::tile_bytes()[t]); }, kThreads, nullptr,
            kStages * kThreads};
  return f;
}

std::vector<const char*> seeds() {
  std::vector<const char*> all = fixtures::six_seeds();
  if (kBuildSeed[0] != '\0') all.push_back(kBuildSeed);
  return all;
}

TEST(TimeoutFixtureTest, ABoundedLoopOfTestsIsCaughtUnderEverySeed) {
  const unsigned share_seeds = fixtures::race_share_seeds();
  for (const int tries : {1, 8, 200}) {
    SCOPED_TRACE("at most " + std::to_string(tries) + " tests");
    fixtures::expect_caught(bounded_wait(tries), seeds());
    EXPECT_EQ(fixtures::caught_under_seeds(bounded_wait(tries), share_seeds), share_seeds);
  }
}

TEST(TimeoutFixtureTest, ALoopThatTestsUntilThePhaseCompletesPasses) {
  const Fixture f = bounded_wait(1);
  fixtures::expect_mended_passes(f);
  for (const char* seed : seeds()) {
    const fixtures::Outcome o = fixtures::run(f, true, seed);
    EXPECT_EQ(o.result, cudaSuccess) << "seed " << seed << ": " << o.fault;
    EXPECT_TRUE(o.right) << "seed " << seed;
  }
}

// Without the early time-outs a loop of a few tests passes: each test that
// says no lets the other threads run first.
TEST(TimeoutFixtureTest, ABoundedLoopPassesWhenTheTimeOutsAreOff) {
  Fixture f = bounded_wait(8);
  f.settings.push_back({"HOSTGPU_EARLY_TIMEOUTS", "0"});
  for (const char* seed : fixtures::kSeeds) {
    const fixtures::Outcome o = fixtures::run(f, false, seed);
    EXPECT_EQ(o.result, cudaSuccess) << "seed " << seed << ": " << o.fault;
    EXPECT_TRUE(o.right) << "seed " << seed;
  }
}

// A loop of tests of a phase that no thread completes still ends in the
// stall report, early time-outs or not.
__global__ void unarrived_wait_kernel() {
  __shared__ uint64_t barrier;
  if (threadIdx.x == 0) mbarrier_init(&barrier, 2);
  __syncthreads();
  if (threadIdx.x == 0) mbarrier_arrive(&barrier);
  while (!mbarrier_try_wait_parity(&barrier, 0)) {
  }
}

TEST(TimeoutFixtureTest, AWaitNoThreadCanCompleteStillFailsTheLaunch) {
  const Fixture f{"a wait for an arrival that never comes", dim3(1), dim3(kThreads),
                  [](bool, int*) { unarrived_wait_kernel(); }, [](unsigned) { return -1; }, 0,
                  "that no thread can complete any more"};
  for (const char* seed : seeds()) {
    const fixtures::Outcome o = fixtures::run(f, false, seed);
    EXPECT_EQ(o.result, cudaErrorLaunchFailure) << "seed " << seed;
    EXPECT_NE(o.fault.find(f.fault_text), std::string::npos) << "seed " << seed << ": " << o.fault;
  }
}

}  // namespace
