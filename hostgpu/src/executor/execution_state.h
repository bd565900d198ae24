#pragma once
// What the executor knows about the grid that the calling host thread runs:
// the device whose constant memory kernels read, and the block's dynamic
// shared memory.
#include <cstddef>
#include <utility>
#include <vector>

namespace hostgpu::detail {

struct ExecutionState {
  int device = -1;                       // -1: no grid is running on this host thread
  int compute_capability = 0;            // of that device: major x 10 + minor
  int registers_per_thread = 0;          // the kernel was compiled with; 0: not declared
  unsigned char* shared_window = nullptr;  // the block's: offset 0 of its shared addresses
  size_t shared_window_bytes = 0;          // its allocation (memory/shared_layout.h)
  unsigned char* dynamic_shared = nullptr;
  size_t static_shared_offset = 0;       // in the window: after the system's bytes
  size_t static_shared_bytes = 0;        // the kernel's footprint declares
};

ExecutionState& execution_state();

// The calling host thread's shared buffer, which holds the window of the
// block it runs and the guarded pages after it.
unsigned char* host_thread_shared_buffer();
size_t host_thread_shared_buffer_bytes();

// Where a window of `window_bytes` lies in a shared buffer: from `window`
// (1024-aligned, a page or more into the buffer, so that the bytes before it
// are the buffer's too: memory/plain_access.h), its allocation ending within
// a kilobyte of `guard`, the page boundary from which the rest of the buffer
// is guarded.
struct WindowPlace {
  unsigned char* window;
  unsigned char* guard;
};
WindowPlace place_window(unsigned char* buffer, size_t window_bytes);

// The calling host thread's cache of device-constant reads, set up now: the
// one piece of the executor's thread-local state that poisoning must spare.
void* constant_read_cache(size_t* bytes);

// The calling host thread's buffer for the fills of unset registers, set up
// now (executor/unset_registers.cpp), which poisoning must spare as well.
void* unset_register_buffer(size_t* bytes);

// The calling host thread's record of its running block (null until a block
// runs): spared too, since the linker may give the stand-in a template's copy
// compiled with the unset-register fill (std::sort from a unit of kernels,
// say), whose fills ask for it while a block is being set up.
void running_block_storage(std::vector<std::pair<const void*, size_t>>* objects);

// The thread-local objects of the fiber switch, set up now (none unless
// fibers switch with ucontext).
void fiber_thread_state(std::vector<std::pair<const void*, size_t>>* objects);

}  // namespace hostgpu::detail
