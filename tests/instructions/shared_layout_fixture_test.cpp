// Kernels that reach shared memory where the GPU lays out none of theirs:
// a bulk copy's box or an MMA operand that runs out of the object it starts
// in (korvath_static_shared's array, the dynamic shared memory) into the
// next or past the block's allocation, and plain accesses past the
// allocation. Each broken kernel fails the launch whatever the schedule,
// naming the objects and the window offset; each mended one passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/device_instructions.h"
#include "core/gpu_platform.h"
#include "core/instructions/proxy_fence.h"
#include "fault_fixture.h"
#include "wgmma_ones_tiles.h"

namespace {

using namespace device_instructions;
using fault_fixture::Fixture;

constexpr unsigned kThreads = 128;
constexpr uint32_t kBoxBytes = 8 * 128;  // eight rows of 128 bytes, unswizzled (16-byte aligned)
constexpr int kStaticBytes = 2560;       // at window offset 1024 (after the system's kilobyte)
constexpr uint32_t kDynamicBytes = 1536;  // at window offset 3584, to 5119

const std::vector<unsigned char>& tensor() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> b(kBoxBytes);
    for (uint32_t i = 0; i < kBoxBytes; ++i) b[i] = static_cast<unsigned char>(i * 5 + 1);
    return b;
  }();
  return bytes;
}

int box_sum() {
  int sum = 0;
  for (unsigned char byte : tensor()) sum += byte;
  return sum;
}

CUtensorMap box_map() {
  CUtensorMap map;
  const cuuint64_t dims[2] = {128, 8};
  const cuuint64_t strides[1] = {128};
  const cuuint32_t box[2] = {128, 8};
  const cuuint32_t element_strides[2] = {1, 1};
  EXPECT_EQ(cuTensorMapEncodeTiled(&map, CU_TENSOR_MAP_DATA_TYPE_UINT8, 2, const_cast<unsigned char*>(tensor().data()),
                                   dims, strides, box, element_strides, CU_TENSOR_MAP_INTERLEAVE_NONE,
                                   CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                                   CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_SUCCESS);
  return map;
}

enum class Box {
  static_into_dynamic,  // the static array's second kilobyte holds it, not its third
  dynamic_past_end,     // the dynamic bytes' first kilobyte holds it, not their second
};

// Thread 0 copies the box; the block sums what landed.
__global__ void box_kernel(const CUtensorMap* map, Box rule, bool mended, int* out) {
  __shared__ uint64_t full;
  unsigned char* stage = rule == Box::static_into_dynamic ? korvath_static_shared<kStaticBytes>() + 1024
                                                          : korvath_dynamic_shared<unsigned char>();
  if (!mended) stage += 1024;
  if (threadIdx.x == 0) {
    mbarrier_init(&full, 1);
    mbarrier_init_fence();
    mbarrier_arrive_expect_tx(&full, kBoxBytes);
    tma_load_2d(stage, map, 0, 0, &full);
  }
  __syncthreads();
  mbarrier_wait_parity(&full, 0);
  int sum = 0;
  for (uint32_t i = 0; i < kBoxBytes; ++i) sum += stage[i];
  out[threadIdx.x] = sum;
}

Fixture box_fixture(const char* fault, Box rule, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [rule](bool mended, int* out) {
    const CUtensorMap map = box_map();
    box_kernel(&map, rule, mended, out);
  };
  f.expected = [](unsigned) { return box_sum(); };
  f.outputs = kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kDynamicBytes;
  f.static_shared_bytes = kStaticBytes;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&box_kernel);
  return f;
}

TEST(SharedLayoutFixtureTest, ABulkCopysBoxLiesInTheObjectItStartsIn) {
  fault_fixture::check_table_everywhere({
      box_fixture("a box from the static array's third kilobyte on", Box::static_into_dynamic,
                  "a bulk tensor copy's box covers window offsets 3072 to 4095, which run out of "
                  "korvath_static_shared (2560 bytes, window offsets 1024 to 3583) into dynamic shared memory "
                  "(1536 bytes) at window offset 3584"),
      box_fixture("a box from the dynamic bytes' second kilobyte on", Box::dynamic_past_end,
                  "a bulk tensor copy's box covers window offsets 4608 to 5631, which run out of dynamic shared "
                  "memory (1536 bytes, window offsets 3584 to 5119) past the end of the block's shared memory "
                  "allocation (5120 bytes) at window offset 5120"),
  }, fault_fixture::kBuildSeed);
}

using wgmma_ones::kProduct;
using wgmma_ones::kTileA;
using wgmma_ones::kTileB;

// How far past their place B's rows start.
enum class Late {
  kilobyte,  // the last rows lie past the dynamic bytes, which end with B's
  far,       // all of them, past the host's buffer too (descriptors reach 256 KiB)
};

// One warp-group MMA on A and B rows of ones.
__global__ void operand_kernel(Late late, bool mended, int* out) {
  unsigned char* tiles = korvath_dynamic_shared<unsigned char>();
  wgmma_ones::fill(tiles);
  fence_proxy_async_shared();
  __syncthreads();
  const uint32_t b_late = mended ? 0 : late == Late::kilobyte ? 1024 : 240 * 1024;
  const uint64_t a = gmma_descriptor_k_sw128(shared_address(tiles), 1024);
  const uint64_t b = gmma_descriptor_k_sw128(shared_address(tiles + kTileA) + b_late, 1024);
  WgmmaAccumulators d;
  wgmma_fence();
  wgmma_m64n128k32_s8(d, a, b, false);
  wgmma_commit_group();
  wgmma_wait_group<0>();
  out[threadIdx.x] = static_cast<int>(d[0]);
}

Fixture operand_fixture(const char* fault, Late late, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [late](bool mended, int* out) { operand_kernel(late, mended, out); };
  f.expected = [](unsigned) { return kProduct; };
  f.outputs = kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kTileA + kTileB;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&operand_kernel);
  return f;
}

TEST(SharedLayoutFixtureTest, AnMmaOperandLiesInTheObjectItStartsIn) {
  fault_fixture::check_table_everywhere({
      operand_fixture("wgmma's B rows a kilobyte late", Late::kilobyte,
                      "wgmma operand B covers window offsets 10240 to 26623, which run out of dynamic shared memory "
                      "(24576 bytes, window offsets 1024 to 25599) past the end of the block's shared memory "
                      "allocation (25600 bytes) at window offset 25600"),
      operand_fixture("wgmma's B rows 240 KiB late", Late::far,
                      "wgmma operand B covers window offsets 254976 to 271359, which start past the end of the "
                      "block's shared memory allocation (25600 bytes)"),
  }, fault_fixture::kBuildSeed);
}

enum class Plain {
  store_pages_past,  // a store 8 KiB past the dynamic bytes
  load_pages_past,   // a load 8 KiB past them
  store_just_past,   // a store 8 bytes past them, before the next kilobyte
  store_first_page,  // a store 2 KiB past them, in the first whole page after the allocation
  load_first_page,   // a load there
};

// The allocation ends 16 bytes before a kilobyte: at window offset 5104.
constexpr uint32_t kPlainDynamicBytes = kDynamicBytes - 16;

uint32_t distance_past(Plain rule) {
  switch (rule) {
    case Plain::store_just_past:
      return 8;
    case Plain::store_first_page:
    case Plain::load_first_page:
      return 2048;
    default:
      return 8192;
  }
}

// Thread 5 reaches distance_past(rule) bytes past the dynamic shared memory
// (mended: as far before its end).
__global__ void plain_kernel(Plain rule, bool mended, int* out) {
  volatile unsigned char* dynamic = korvath_dynamic_shared<unsigned char>();
  const uint32_t distance = distance_past(rule);
  const uint32_t at = mended ? kPlainDynamicBytes - 1 - distance % kPlainDynamicBytes : kPlainDynamicBytes + distance;
  int value = 7;
  if (threadIdx.x == 5) {
    if (rule == Plain::load_pages_past || rule == Plain::load_first_page) {
      value += dynamic[at] - dynamic[at];
    } else {
      dynamic[at] = 1;
    }
  }
  __syncthreads();
  out[threadIdx.x] = value;
}

Fixture plain_fixture(const char* fault, Plain rule, const char* fault_text) {
  Fixture f;
  f.fault = fault;
  f.body = [rule](bool mended, int* out) { plain_kernel(rule, mended, out); };
  f.expected = [](unsigned) { return 7; };
  f.outputs = kThreads;
  f.fault_text = fault_text;
  f.threads = kThreads;
  f.shared_bytes = kPlainDynamicBytes;
  f.static_shared_bytes = kStaticBytes;
  f.compute_capability = 90;
  f.kernel = reinterpret_cast<const void*>(&plain_kernel);
  return f;
}

TEST(SharedLayoutFixtureTest, APlainAccessPastTheAllocationFails) {
  fault_fixture::check_table_everywhere({
      plain_fixture("a store pages past the dynamic bytes", Plain::store_pages_past,
                    "thread (5,0,0): a plain access at window offset 13296 of block (0,0,0)'s shared memory, past "
                    "the end of its allocation (5104 bytes)"),
      plain_fixture("a load pages past the dynamic bytes", Plain::load_pages_past,
                    "thread (5,0,0): a plain access at window offset 13296 of block (0,0,0)'s shared memory, past "
                    "the end of its allocation (5104 bytes)"),
      plain_fixture("a store in the first page past the dynamic bytes", Plain::store_first_page,
                    "thread (5,0,0): a plain access at window offset 7152 of block (0,0,0)'s shared memory, past "
                    "the end of its allocation (5104 bytes)"),
      plain_fixture("a load in the first page past the dynamic bytes", Plain::load_first_page,
                    "thread (5,0,0): a plain access at window offset 7152 of block (0,0,0)'s shared memory, past "
                    "the end of its allocation (5104 bytes)"),
      plain_fixture("a store just past the dynamic bytes", Plain::store_just_past,
                    "block (0,0,0): a plain store at window offset 5112 past the end of the block's shared memory "
                    "allocation (5104 bytes)"),
  }, fault_fixture::kBuildSeed);
}

}  // namespace
