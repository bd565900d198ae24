// Dynamic shared memory through the project's helper, static shared memory
// kept apart between host threads running grids at the same time, and where
// the static and dynamic bytes a kernel reaches by their window addresses lie.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

// Where the static and dynamic bytes lie in the block's window (offset 0 of
// its shared addresses).
struct Offsets {
  uintptr_t static_bytes = 0;
  uintptr_t dynamic_bytes = 0;
  uintptr_t window_alignment = 0;  // the window's host address modulo 1024
};

template <int kBytes>
__global__ void place_static_shared_kernel(Offsets* offsets) {
  const unsigned char* window = hostgpu::detail::shared_window_base();
  unsigned char* dynamic = korvath_dynamic_shared<unsigned char>();
  unsigned char* bytes = korvath_static_shared<kBytes>();
  bytes[threadIdx.x] = static_cast<unsigned char>(threadIdx.x);  // the bytes are the block's own
  __syncthreads();
  if (threadIdx.x == 0) {
    offsets[blockIdx.x] = {static_cast<uintptr_t>(bytes - window) + bytes[blockDim.x - 1] - 63,
                           static_cast<uintptr_t>(dynamic - window), reinterpret_cast<uintptr_t>(window) % 1024};
  }
}

__global__ void two_static_arrays_kernel() {
  korvath_static_shared<1024>()[threadIdx.x] = 1;
  korvath_static_shared<4096>()[threadIdx.x] = 2;
}

// As nvcc lays a block's shared memory out: from compute capability 9.0 on
// the system's kilobyte first, then the static bytes (the same offset in
// every block), then the dynamic bytes, 16-byte aligned. A kernel that takes
// more than its footprint declares, two static arrays of different sizes,
// or a window that outgrows the device fails.
TEST(SharedMemoryTest, StaticSharedMemoryComesBeforeTheDynamicBytes) {
  struct Case {
    const char* what;
    int capability;
    size_t dynamic_bytes;
    int declared_static;
    int taken;  // static bytes the kernel takes (1000, 1024 or 4096); 0: two arrays
    const char* fault;  // null: runs
    Offsets offsets;
  };
  const Case cases[] = {
      {"after the system's kilobyte", 90, 1500, 1024, 1024, nullptr, {1024, 2048}},
      {"before capability 9.0", 86, 1500, 1024, 1024, nullptr, {0, 1024}},
      {"dynamic bytes 16-byte aligned", 100, 64, 1000, 1000, nullptr, {1024, 2032}},
      {"no dynamic bytes", 100, 0, 4096, 4096, nullptr, {1024, 5120}},
      {"more than declared", 90, 1024, 1024, 4096, "4096 bytes of static shared memory, its footprint declares 1024",
       {}},
      {"two arrays", 90, 1024, 4096, 0, "korvath_static_shared of 4096 bytes where the kernel took 1024 before", {}},
      {"past the largest window", 90, hostgpu::max_dynamic_shared_bytes - 1024, 2048, 1024,
       "of static shared memory, more than any device has", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Offsets> offsets(2);
    hostgpu::GridLaunch launch;
    launch.grid = dim3(2);
    launch.block = dim3(64);
    launch.compute_capability = c.capability;
    launch.dynamic_shared_bytes = c.dynamic_bytes;
    launch.static_shared_bytes = c.declared_static;
    const cudaError_t result = hostgpu::execute_grid(launch, [&] {
      switch (c.taken) {
        case 1000: place_static_shared_kernel<1000>(offsets.data()); break;
        case 1024: place_static_shared_kernel<1024>(offsets.data()); break;
        case 4096: place_static_shared_kernel<4096>(offsets.data()); break;
        default: two_static_arrays_kernel(); break;
      }
    });
    const std::string fault = hostgpu::last_kernel_fault();
    if (c.fault != nullptr) {
      EXPECT_EQ(result, cudaErrorLaunchFailure);
      EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
      continue;
    }
    ASSERT_EQ(result, cudaSuccess) << fault;
    for (const Offsets& o : offsets) {
      EXPECT_EQ(o.static_bytes, c.offsets.static_bytes);
      EXPECT_EQ(o.dynamic_bytes, c.offsets.dynamic_bytes);
      // Host addresses agree with window addresses on every alignment the swizzles use.
      EXPECT_EQ(o.window_alignment, 0u);
    }
  }
}

}  // namespace
