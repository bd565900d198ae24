// Dynamic shared memory through the project's helper, static shared memory
// kept apart between host threads running grids at the same time, and the
// static shared memory a kernel reaches by its window address.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "core/gpu_platform.h"
#include "grid_runner.h"
#include "hostgpu/device_shared.h"

namespace {

__global__ void reverse_in_shared_kernel(const int* in, int* out, uintptr_t* addresses) {
  int* staged = korvath_dynamic_shared<int>();
  const unsigned base = blockIdx.x * blockDim.x;
  staged[threadIdx.x] = in[base + threadIdx.x];
  __syncthreads();
  out[base + threadIdx.x] = staged[blockDim.x - 1 - threadIdx.x];
  if (threadIdx.x == 0) addresses[blockIdx.x] = reinterpret_cast<uintptr_t>(staged);
}

TEST(SharedMemoryTest, DynamicSharedMemoryHoldsTheLaunchSizeForEachBlock) {
  constexpr unsigned blocks = 3, threads = 1024;
  std::vector<int> in(blocks * threads), out(blocks * threads, 0);
  for (unsigned i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i * 3 + 1);
  std::vector<uintptr_t> addresses(blocks, 1);
  ASSERT_EQ(run_grid(dim3(blocks), dim3(threads), [&] { reverse_in_shared_kernel(in.data(), out.data(), addresses.data()); },
                     threads * sizeof(int)),
            cudaSuccess);
  for (unsigned b = 0; b < blocks; ++b) {
    for (unsigned t = 0; t < threads; ++t) ASSERT_EQ(out[b * threads + t], in[b * threads + threads - 1 - t]);
    EXPECT_EQ(addresses[b] % 16, 0u);
  }
}

__global__ void rotate_through_static_shared_kernel(int seed, int rounds, int* out) {
  __shared__ int ring[128];
  int value = seed + static_cast<int>(threadIdx.x);
  for (int r = 0; r < rounds; ++r) {
    ring[threadIdx.x] = value;
    __syncthreads();
    value = ring[(threadIdx.x + 1) % 128];
    __syncthreads();
  }
  out[blockIdx.x * 128 + threadIdx.x] = value;
}

TEST(SharedMemoryTest, StaticSharedMemoryIsNotSharedBetweenHostThreads) {
  // Two devices (or streams) run the same kernel at the same time, each on
  // its own host thread; each must see only its own block's shared array.
  constexpr int rounds = 301;
  std::vector<int> first_out(4 * 128), second_out(4 * 128);
  auto run = [&](int seed, std::vector<int>& out, int device) {
    EXPECT_EQ(run_grid(dim3(4), dim3(128), [&] { rotate_through_static_shared_kernel(seed, rounds, out.data()); }, 0,
                       device),
              cudaSuccess);
  };
  std::thread first(run, 1000, std::ref(first_out), 0);
  std::thread second(run, 5000, std::ref(second_out), 1);
  first.join();
  second.join();
  for (int b = 0; b < 4; ++b) {
    for (int t = 0; t < 128; ++t) {
      EXPECT_EQ(first_out[b * 128 + t], 1000 + (t + rounds) % 128);
      EXPECT_EQ(second_out[b * 128 + t], 5000 + (t + rounds) % 128);
    }
  }
}

template <int kBytes>
__global__ void place_static_shared_kernel(uintptr_t* offsets) {
  unsigned char* window = korvath_dynamic_shared<unsigned char>();
  unsigned char* bytes = korvath_static_shared<kBytes>();
  bytes[threadIdx.x] = static_cast<unsigned char>(threadIdx.x);  // the bytes are the block's own
  __syncthreads();
  if (threadIdx.x == 0) offsets[blockIdx.x] = static_cast<uintptr_t>(bytes - window) + bytes[blockDim.x - 1];
}

// The static bytes start on the kilobyte after the launch's dynamic bytes
// (the same offset in every block); a kernel that takes more than its
// footprint declares, or a window that outgrows the device, fails.
TEST(SharedMemoryTest, StaticSharedMemoryFollowsTheDynamicBytesInTheWindow) {
  struct Case {
    const char* what;
    size_t dynamic_bytes;
    int declared_static;
    bool large;  // the kernel takes 4096 static bytes, else 1024
    cudaError_t result;
    uintptr_t offset;
  };
  const Case cases[] = {
      {"after 1500 dynamic bytes", 1500, 1024, false, cudaSuccess, 2048},
      {"no dynamic bytes", 0, 4096, true, cudaSuccess, 0},
      {"more than declared", 1024, 1024, true, cudaErrorLaunchFailure, 0},
      {"past the largest window", hostgpu::max_dynamic_shared_bytes - 1024, 2048, false, cudaErrorLaunchFailure, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uintptr_t> offsets(2, 0);
    hostgpu::GridLaunch launch;
    launch.grid = dim3(2);
    launch.block = dim3(64);
    launch.dynamic_shared_bytes = c.dynamic_bytes;
    launch.static_shared_bytes = c.declared_static;
    const cudaError_t result = hostgpu::execute_grid(launch, [&] {
      if (c.large) {
        place_static_shared_kernel<4096>(offsets.data());
      } else {
        place_static_shared_kernel<1024>(offsets.data());
      }
    });
    EXPECT_EQ(result, c.result) << hostgpu::last_kernel_fault();
    if (c.result == cudaSuccess) {
      for (uintptr_t offset : offsets) EXPECT_EQ(offset, c.offset + 63);
    }
  }
}

}  // namespace
