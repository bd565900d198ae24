// What a kernel's registers hold before their first write. The device units
// are compiled with hostgpu/plugin/unset_registers_plugin.cpp, which turns
// the compiler's fill of each automatic variable into a call here: the bits
// depend on the launch's seed, the block, the thread within it, the
// declaration and the fills the thread drew before, so neither two threads'
// unset values nor two reaches of one declaration (a loop's passes, a
// helper's calls) cancel, and a run replays.
// Outside a kernel's threads (host code of the same units) the fill is the
// compiler's own pattern.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/execution_state.h"

namespace hostgpu::detail {
namespace {

constexpr uint64_t kHostPattern = 0xfefefefefefefefeull;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The running kernel thread's stream for its next fill, or false outside one.
bool thread_stream(uint64_t* stream) {
  BlockRun* block = running_block();
  if (block == nullptr || !block->in_fiber()) return false;
  const uint3 b = block->block_idx();
  uint64_t s = mix(block->cluster().settings().seed);
  s = mix(s ^ (uint64_t{b.x} | uint64_t{b.y} << 32));
  s = mix(s ^ (uint64_t{b.z} << 32 | block->running_thread()));
  *stream = mix(s ^ block->next_unset_draw());
  return true;
}

uint64_t word(uint64_t stream, uint64_t site, uint64_t index) { return mix(stream ^ mix(site + index)); }

// Where the fill of a larger variable is handed over; the caller copies it
// before it calls anything else.
struct FillBuffer {
  unsigned char* bytes = nullptr;
  size_t capacity = 0;
  ~FillBuffer() { std::free(bytes); }
  unsigned char* reserve(size_t size) {
    if (size > capacity) {
      const size_t rounded = (size + 4095) / 4096 * 4096;
      void* grown = std::aligned_alloc(4096, rounded);
      if (grown == nullptr) throw std::bad_alloc();
      std::free(bytes);
      bytes = static_cast<unsigned char*>(grown);
      capacity = rounded;
    }
    return bytes;
  }
};

FillBuffer& fill_buffer() {
  thread_local FillBuffer buffer;
  return buffer;
}

}  // namespace

// Lies in the thread-local storage that a hostile launch poisons: spared.
void* unset_register_buffer(size_t* bytes) {
  *bytes = sizeof(FillBuffer);
  return &fill_buffer();
}

}  // namespace hostgpu::detail

// One register-sized variable (up to 8 bytes; the caller keeps the low ones).
extern "C" uint64_t hostgpu_unset_register(uint64_t site) {
  uint64_t stream = 0;
  if (!hostgpu::detail::thread_stream(&stream)) return hostgpu::detail::kHostPattern;
  return hostgpu::detail::word(stream, site, 0);
}

// Any other variable: `size` bytes, valid until the next call.
extern "C" const void* hostgpu_unset_registers(uint64_t site, uint64_t size) {
  unsigned char* bytes = hostgpu::detail::fill_buffer().reserve(size == 0 ? 1 : size);
  uint64_t stream = 0;
  if (!hostgpu::detail::thread_stream(&stream)) {
    std::memset(bytes, 0xfe, size);
    return bytes;
  }
  for (uint64_t i = 0; i * 8 < size; ++i) {
    const uint64_t w = hostgpu::detail::word(stream, site, i);
    std::memcpy(bytes + i * 8, &w, size - i * 8 < 8 ? size - i * 8 : 8);
  }
  return bytes;
}
