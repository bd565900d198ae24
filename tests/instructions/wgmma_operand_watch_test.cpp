// The operand bytes of a warp-group MMA between its issue and the
// wgmma.wait_group that retires it: any store or copy into them fails the
// launch, naming the kernel, block, thread and address, even one whose bytes
// end up as they were. And the async-proxy fence that orders operands for
// the MMA may lie anywhere on the path from the stores to the MMA.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "core/instructions/proxy_fence.h"
#include "hostgpu/device_cluster.h"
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
// for the async proxy, and a block barrier after its fence orders the fence
// before every warp's MMA. What orders the stores before the fence differs.
enum class Path {
  none,                 // no fence at all
  barrier,              // a block barrier, then the fence
  fence_then_barrier,   // the fence, then the barrier: not ordered after the stores
  mbarrier,             // each thread arrives after its stores; thread 0 waits for the phase, then fences
  fence_then_wait,      // the fence, then the wait
  phase_read,           // thread 0 reads the phase bit with plain loads, no mbarrier wait
  arrival_then_stores,  // thread 64 arrives before it stores its share
};

constexpr unsigned kLateStorer = 64;

__device__ void fence_on_path(Path path, int* out) {
  __shared__ uint64_t stored;
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  const bool by_mbarrier = path == Path::mbarrier || path == Path::fence_then_wait || path == Path::phase_read ||
                           path == Path::arrival_then_stores;
  if (by_mbarrier) {
    if (threadIdx.x == 0) mbarrier_init(&stored, kThreads);
    __syncthreads();
  }
  if (path == Path::arrival_then_stores && threadIdx.x == kLateStorer) {
    mbarrier_arrive(&stored);
    wgmma_ones::fill(tiles);
  } else {
    wgmma_ones::fill(tiles);
    if (by_mbarrier) mbarrier_arrive(&stored);
  }
  if (path == Path::barrier) __syncthreads();
  if (threadIdx.x == 0) {
    switch (path) {
      case Path::none: break;
      case Path::barrier:
      case Path::fence_then_barrier: fence_proxy_async_shared(); break;
      case Path::mbarrier:
      case Path::arrival_then_stores:
        mbarrier_wait_parity(&stored, 0);
        fence_proxy_async_shared();
        break;
      case Path::fence_then_wait:
        fence_proxy_async_shared();
        mbarrier_wait_parity(&stored, 0);
        break;
      case Path::phase_read:
        hostgpu::wait_until([&] { return (*static_cast<volatile uint64_t*>(&stored) >> 63) != 0; });
        fence_proxy_async_shared();
        break;
    }
  }
  if (path == Path::fence_then_barrier) __syncthreads();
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

// One kernel per mended path, so that each has a first launch.
__global__ void barrier_path_kernel(Path path, int* out) { fence_on_path(path, out); }
__global__ void mbarrier_path_kernel(Path path, int* out) { fence_on_path(path, out); }

Fixture path_fixture(const char* fault, Path faulty, Path mended, const char* fault_text) {
  const bool by_barrier = mended == Path::barrier;
  Fixture f;
  f.fault = fault;
  f.body = [faulty, mended, by_barrier](bool m, int* out) {
    if (by_barrier) {
      barrier_path_kernel(m ? mended : faulty, out);
    } else {
      mbarrier_path_kernel(m ? mended : faulty, out);
    }
  };
  f.expected = [](unsigned) { return kProduct; };
  f.outputs = kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kTileA + kTileB;
  f.compute_capability = 90;
  f.kernel = by_barrier ? reinterpret_cast<const void*>(&barrier_path_kernel)
                       : reinterpret_cast<const void*>(&mbarrier_path_kernel);
  return f;
}

// The stand-in looks at a kernel's stores from the start of its blocks once
// it knows the kernel uses the async proxy, that is from its second launch
// on: the table runs the kernel many times.
TEST(WgmmaOperandWatchTest, OneFenceOrderedAfterTheStoresOrdersThemOnEveryLaunch) {
  const std::vector<Fixture> table = {
      path_fixture("stores by every thread, no fence.proxy.async before the MMA", Path::none, Path::barrier,
                   "after a generic store by"),
      path_fixture("the fence before the barrier that orders the stores", Path::fence_then_barrier, Path::barrier,
                   "after a generic store by"),
      path_fixture("the fence before the mbarrier wait", Path::fence_then_wait, Path::mbarrier,
                   "after a generic store by"),
      path_fixture("the phase read with plain loads, no mbarrier wait", Path::phase_read, Path::mbarrier,
                   "after a generic store by"),
      path_fixture("a thread arrives on the mbarrier before its stores", Path::arrival_then_stores, Path::mbarrier,
                   "after a generic store by thread (64,0,0)"),
  };
  for (const Fixture& f : {table[0], table[2]}) {
    const fault_fixture::Outcome first = fault_fixture::run(f, true, nullptr, nullptr);
    EXPECT_EQ(first.result, cudaSuccess) << f.fault << ", first launch: " << first.fault;
  }
  fault_fixture::check_table_everywhere(table, fault_fixture::kBuildSeed);
}

}  // namespace
