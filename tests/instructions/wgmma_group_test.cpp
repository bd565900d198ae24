// The warp group moves together: its four warps issue the same MMAs (same
// descriptors, same accumulate flag) and the same fences, commits and waits,
// in the same order; and a thread that accessed its accumulators, reading
// them included, fences before its next MMA on them. Each broken kernel
// fails the launch whatever the schedule; each mended one passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "core/instructions/proxy_fence.h"
#include "fault_fixture.h"
#include "wgmma_ones_tiles.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

using wgmma_ones::kProduct;
using wgmma_ones::kThreads;
using wgmma_ones::kTileA;
using wgmma_ones::kTileB;

enum class Break {
  lone_warp,          // warp 0 alone issues the MMAs
  other_stage,        // warp 1 names A 32 bytes further on (the same ones)
  accumulate_flag,    // warp 2 clears where the others accumulate (onto zeros)
  missing_commit,     // warp 3 waits without committing
  read_before_mma,    // the accumulators are read between two MMAs with one fence before both
  read_by_value,      // ... by a function that takes them by value
  read_kept_pointer,  // ... through a pointer taken from begin() before the first MMA
  read_into_copy,     // ... by assigning them to another array
};

// Whether the rule reads the accumulators between the two MMAs.
bool reads_between(Break rule) {
  return rule == Break::read_before_mma || rule == Break::read_by_value || rule == Break::read_kept_pointer ||
         rule == Break::read_into_copy;
}

__device__ uint32_t first_register(WgmmaAccumulators copy) { return copy[0]; }

// Two MMAs into the same accumulators, each committed and waited for; the
// second adds to the first. Mended, they pass with one fence before both:
// MMAs chained through waits, with no access between them, need no other.
__global__ void group_kernel(Break rule, bool mended, int* out) {
  const auto broken = [&](Break r) { return !mended && rule == r; };
  const unsigned warp = threadIdx.x / 32;
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  wgmma_ones::fill(tiles);
  fence_proxy_async_shared();
  __syncthreads();
  const uint64_t a = gmma_descriptor_k_sw128(shared_address(tiles), 1024);
  const uint64_t b = gmma_descriptor_k_sw128(shared_address(tiles + kTileA), 1024);
  WgmmaAccumulators d;
  for (uint32_t& v : d) v = 0;
  const auto kept = d.begin();
  uint32_t seen = 0;
  wgmma_fence();
  for (int round = 0; round < 2; ++round) {
    // The fence that orders the clear before the first MMA also orders a
    // read between the rounds, when it moves into the loop.
    if (round == 1 && reads_between(rule) && mended) wgmma_fence();
    if (broken(Break::lone_warp) && warp != 0) continue;
    const uint64_t stage_a = broken(Break::other_stage) && warp == 1 ? a + 2 : a;
    const bool accumulate = !(broken(Break::accumulate_flag) && warp == 2 && round == 0);
    wgmma_m64n128k32_s8(d, stage_a, b, accumulate);
    if (!(broken(Break::missing_commit) && warp == 3)) wgmma_commit_group();
    wgmma_wait_group<0>();
    if (round != 0) continue;
    if (rule == Break::read_before_mma) seen = d[0];
    if (rule == Break::read_by_value) seen = first_register(d);
    if (rule == Break::read_kept_pointer) seen = kept[0];
    if (rule == Break::read_into_copy) {
      WgmmaAccumulators copy;
      copy = d;
      seen = copy[0];
    }
  }
  out[threadIdx.x] = static_cast<int>(d[0] + seen);
}

Fixture group_fixture(const char* fault, Break rule, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [rule](bool mended, int* out) { group_kernel(rule, mended, out); };
  f.expected = [rule](unsigned) { return reads_between(rule) ? 3 * kProduct : 2 * kProduct; };
  f.outputs = kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kTileA + kTileB;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&group_kernel);
  return f;
}

TEST(WgmmaGroupTest, TheFourWarpsIssueTheSameInstructionsAlike) {
  fault_fixture::check_table_everywhere({
      group_fixture("warp 0 issues the MMAs alone", Break::lone_warp, "of its warp group"),
      group_fixture("warp 1 names another stage", Break::other_stage, "meets wgmma.mma_async (descriptors"),
      group_fixture("warp 2 clears where the others accumulate", Break::accumulate_flag, "accumulate 0)"),
      group_fixture("warp 3 waits without committing", Break::missing_commit, "wgmma.commit_group"),
  }, fault_fixture::kBuildSeed);
}

// However the kernel reads them: by subscript, by value (a copy), through a
// pointer kept across the MMAs, or into another array.
TEST(WgmmaGroupTest, AReadOfTheAccumulatorsNeedsAFenceBeforeTheNextMma) {
  constexpr const char* kUnfenced =
      "after an access (a read or a write) to its accumulator registers with no wgmma.fence";
  fault_fixture::check_table_everywhere({
      group_fixture("accumulators read, then an MMA on them with no wgmma.fence", Break::read_before_mma, kUnfenced),
      group_fixture("accumulators passed by value, then an MMA with no wgmma.fence", Break::read_by_value, kUnfenced),
      group_fixture("accumulators read through a pointer kept from begin(), then an MMA with no wgmma.fence",
                    Break::read_kept_pointer, kUnfenced),
      group_fixture("accumulators assigned to another array, then an MMA with no wgmma.fence", Break::read_into_copy,
                    kUnfenced),
  }, fault_fixture::kBuildSeed);
}

// A warp whose warp group's other warps never issue what it issued faults
// when the block exits, even when they return only after it is done.
__global__ void early_warp_kernel() {
  if (threadIdx.x / 32 != 0) return;
  wgmma_fence();
  wgmma_commit_group();
}

TEST(WgmmaGroupTest, AWarpGroupInstructionNoOtherWarpIssuesFaults) {
  Fixture f;
  f.fault = "warp 0 fences and commits alone, then returns";
  f.body = [](bool, int*) { early_warp_kernel(); };
  f.expected = [](unsigned) { return 0; };
  f.outputs = 0;
  f.threads = kThreads;
  f.compute_capability = 90;
  // Ordered, warp 0 is done before the others start: the block's exit sees it.
  const fault_fixture::Outcome ordered = fault_fixture::run(f, false, nullptr, nullptr);
  EXPECT_EQ(ordered.result, cudaErrorLaunchFailure);
  EXPECT_NE(ordered.fault.find("exits with wgmma.fence issued by warp 0 and never by warp 1 of its warp group"),
            std::string::npos)
      << ordered.fault;
  for (const char* seed : fault_fixture::kSeeds) {
    const fault_fixture::Outcome o = fault_fixture::run(f, false, "HOSTGPU_HOSTILE", seed);
    EXPECT_EQ(o.result, cudaErrorLaunchFailure) << seed;
    EXPECT_NE(o.fault.find("of its warp group"), std::string::npos) << seed << ": " << o.fault;
  }
}

}  // namespace
