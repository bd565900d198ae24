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

Fixture watch_fixture(const char* fault, Write write, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [write](bool mended, int* out) {
    watch_kernel(write, mended, &fixtures::sixteen_byte_map(), fixtures::tile_bytes(), out);
  };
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

// Every thread stores its share of the operands; thread 0 (or each warp's
// lane 0) fences them for the async proxy, and a block barrier after the
// fence orders it before every warp's MMA. What orders the stores before the
// fence differs.
enum class Path {
  none,                 // no fence at all
  barrier,              // a block barrier, then the fence
  fence_then_barrier,   // the fence, then the barrier: not ordered after the stores
  cluster_barrier,      // a cluster barrier, then the fence
  fence_then_cluster_barrier,
  warp,                 // each warp's __syncwarp, then its lane 0 fences
  other_warps,          // each warp's __syncwarp, then only thread 0 fences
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
  if (path == Path::cluster_barrier) cluster_sync();
  if (path == Path::warp || path == Path::other_warps) __syncwarp();
  if (path == Path::warp && threadIdx.x % 32 == 0) fence_proxy_async_shared();
  if (threadIdx.x == 0) {
    switch (path) {
      case Path::none:
      case Path::warp: break;
      case Path::barrier:
      case Path::fence_then_barrier:
      case Path::cluster_barrier:
      case Path::fence_then_cluster_barrier:
      case Path::other_warps: fence_proxy_async_shared(); break;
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
  if (path == Path::fence_then_cluster_barrier) cluster_sync();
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
template <Path kMended>
__global__ void path_kernel(Path path, int* out) {
  fence_on_path(path, out);
}

template <Path kMended>
Fixture path_fixture(const char* fault, Path faulty, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [faulty](bool m, int* out) { path_kernel<kMended>(m ? kMended : faulty, out); };
  f.expected = [](unsigned) { return kProduct; };
  f.outputs = kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kTileA + kTileB;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&path_kernel<kMended>);
  return f;
}

// The stand-in looks at a kernel's stores from the start of its blocks once
// it knows the kernel uses the async proxy, that is from its second launch
// on: the table runs the kernel many times.
TEST(WgmmaOperandWatchTest, OneFenceOrderedAfterTheStoresOrdersThemOnEveryLaunch) {
  const std::vector<Fixture> table = {
      path_fixture<Path::barrier>("stores by every thread, no fence.proxy.async before the MMA", Path::none,
                                  "after a generic store by"),
      path_fixture<Path::barrier>("the fence before the barrier that orders the stores", Path::fence_then_barrier,
                                  "after a generic store by"),
      path_fixture<Path::cluster_barrier>("the fence before the cluster barrier that orders the stores",
                                          Path::fence_then_cluster_barrier, "after a generic store by"),
      path_fixture<Path::warp>("one fence after each warp's __syncwarp, by a lane of one warp", Path::other_warps,
                               "after a generic store by"),
      path_fixture<Path::mbarrier>("the fence before the mbarrier wait", Path::fence_then_wait,
                                   "after a generic store by"),
      path_fixture<Path::mbarrier>("the phase read with plain loads, no mbarrier wait", Path::phase_read,
                                   "after a generic store by"),
      path_fixture<Path::mbarrier>("a thread arrives on the mbarrier before its stores", Path::arrival_then_stores,
                                   "after a generic store by thread (64,0,0)"),
  };
  // Each mended path's first launch, before the stand-in knows its kernel
  // uses the async proxy.
  for (const Fixture& f : {table[0], table[2], table[3], table[4]}) {
    const fault_fixture::Outcome first = fault_fixture::run(f, true, nullptr, nullptr);
    EXPECT_EQ(first.result, cudaSuccess) << f.fault << ", first launch: " << first.fault;
  }
  fault_fixture::check_table_everywhere(table, fault_fixture::kBuildSeed);
}

}  // namespace
