// The operand bytes of a warp-group MMA between its issue and the
// wgmma.wait_group that retires it: any store or copy into them fails the
// launch, naming the kernel, block, thread and address, even one whose bytes
// end up as they were. And the async-proxy fence that orders operands for
// the MMA may lie anywhere on the path from the stores to the MMA.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "core/instructions/proxy_fence.h"
#include "fault_fixture.h"
#include "wgmma_ones_tiles.h"
#include "tile_map.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

using wgmma_ones::kProduct;
using wgmma_ones::kThreads;
using wgmma_ones::kTileA;
using wgmma_ones::kTileB;

enum class Write {
  store_undone,  // thread 0 changes an operand byte and puts it back
  bulk_copy,     // thread 0 copies 16 bytes over A's first row by TMA
  async_copy,    // thread 0 copies 16 bytes over A's first row by cp.async
};

// One MMA over A's and B's first 32 bytes of K; thread 0 writes A's first
// bytes while it is in flight, or (mended) after its wait_group.
__global__ void watch_kernel(Write write, bool mended, const CUtensorMap* map, const unsigned char* global,
                             int* out) {
  __shared__ uint64_t landed;
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  wgmma_ones::fill(tiles);
  if (threadIdx.x == 0) {
    mbarrier_init(&landed, 1);
    mbarrier_init_fence();
  }
  fence_proxy_async_shared();
  __syncthreads();
  const auto write_a = [&] {
    if (threadIdx.x != 0) return;
    switch (write) {
      case Write::store_undone:
        tiles[5] = 2;
        __syncwarp(1u);
        tiles[5] = 1;
        break;
      case Write::bulk_copy:
        mbarrier_arrive_expect_tx(&landed, 16);
        tma_load_2d(tiles, map, 0, 0, &landed);
        mbarrier_wait_parity(&landed, 0);
        break;
      case Write::async_copy:
        cp_async_ca<16>(tiles, global);
        cp_async_commit_group();
        cp_async_wait_group<0>();
        break;
    }
  };
  const uint64_t a = gmma_descriptor_k_sw128(shared_address(tiles), 1024);
  const uint64_t b = gmma_descriptor_k_sw128(shared_address(tiles + kTileA), 1024);
  WgmmaAccumulators d;
  for (uint32_t& v : d) v = 0;
  wgmma_fence();
  wgmma_m64n128k32_s8(d, a, b, true);
  wgmma_commit_group();
  if (!mended) write_a();
  wgmma_wait_group<0>();
  if (mended) write_a();
  out[threadIdx.x] = static_cast<int>(d[0]);
}

const CUtensorMap& sixteen_byte_map() {
  static const CUtensorMap map = fixtures::tile_map(16);
  return map;
}

Fixture watch_fixture(const char* fault, Write write, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [write](bool mended, int* out) { watch_kernel(write, mended, &sixteen_byte_map(), fixtures::tile_bytes(), out); };
  f.expected = [](unsigned) { return kProduct; };
  f.outputs = kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kTileA + kTileB;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&watch_kernel);
  return f;
}

TEST(WgmmaOperandWatchTest, AnyWriteIntoAnOperandInFlightFailsTheLaunch) {
  fault_fixture::check_table_everywhere({
      watch_fixture("an operand byte changed and put back before wgmma.wait_group", Write::store_undone,
                    "a generic store into shared address"),
      watch_fixture("a bulk copy over the operands before wgmma.wait_group", Write::bulk_copy,
                    "a bulk copy into shared address"),
      watch_fixture("an asynchronous copy over the operands before wgmma.wait_group", Write::async_copy,
                    "an asynchronous copy into shared address"),
  }, fault_fixture::kBuildSeed);
}

TEST(WgmmaOperandWatchTest, TheFaultNamesKernelBlockThreadAndAddress) {
  const Fixture f = watch_fixture("store", Write::store_undone, nullptr);
  const fault_fixture::Outcome o = fault_fixture::run(f, false, nullptr, nullptr);
  ASSERT_EQ(o.result, cudaErrorLaunchFailure);
  char kernel[64];
  std::snprintf(kernel, sizeof(kernel), "kernel %p, block (0,0,0), thread (0,0,0): ", f.kernel);
  EXPECT_EQ(o.fault.rfind(kernel, 0), 0u) << o.fault;
  EXPECT_NE(o.fault.find("shared address 0x"), std::string::npos) << o.fault;
  EXPECT_NE(o.fault.find("an operand byte of an MMA in flight"), std::string::npos) << o.fault;
}

// Every thread stores its share of the operands; thread 0 alone fences them
// for the async proxy once a barrier has ordered the stores before it, and a
// second barrier orders the fence before every warp's MMA. Faulty: no fence.
__global__ void fence_on_path_kernel(bool mended, int* out) {
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  wgmma_ones::fill(tiles);
  __syncthreads();
  if (mended && threadIdx.x == 0) fence_proxy_async_shared();
  __syncthreads();
  const uint64_t a = gmma_descriptor_k_sw128(shared_address(tiles), 1024);
  const uint64_t b = gmma_descriptor_k_sw128(shared_address(tiles + kTileA), 1024);
  WgmmaAccumulators d;
  for (uint32_t& v : d) v = 0;
  wgmma_fence();
  wgmma_m64n128k32_s8(d, a, b, true);
  wgmma_commit_group();
  wgmma_wait_group<0>();
  out[threadIdx.x] = static_cast<int>(d[0]);
}

// The stand-in looks at a kernel's stores from the start of its blocks once
// it knows the kernel uses the async proxy, that is from its second launch
// on: the table runs the kernel many times.
TEST(WgmmaOperandWatchTest, OneFenceAfterTheBarrierOrdersEveryThreadsStoresOnEveryLaunch) {
  Fixture f;
  f.fault = "stores by every thread, no fence.proxy.async before the MMA";
  f.body = [](bool mended, int* out) { fence_on_path_kernel(mended, out); };
  f.expected = [](unsigned) { return kProduct; };
  f.outputs = kThreads;
  f.fault_text = "after a generic store by";
  f.threads = kThreads;
  f.shared_bytes = kTileA + kTileB;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&fence_on_path_kernel);
  const fault_fixture::Outcome first = fault_fixture::run(f, true, nullptr, nullptr);
  EXPECT_EQ(first.result, cudaSuccess) << first.fault;
  fault_fixture::check_table_everywhere({f}, fault_fixture::kBuildSeed);
}

}  // namespace
