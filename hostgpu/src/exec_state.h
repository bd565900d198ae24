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
  unsigned char* dynamic_shared = nullptr;
  size_t static_shared_offset = 0;       // in the window: the dynamic bytes rounded up to 1024
  size_t static_shared_bytes = 0;        // the kernel's footprint declares
};

// Where a launch's static shared memory starts in the window, and the bytes
// the window then holds (dynamic, the gap up to the kilobyte, static).
size_t static_shared_offset(size_t dynamic_shared_bytes);
size_t shared_window_bytes(size_t dynamic_shared_bytes, size_t static_shared_bytes);

ExecutionState& execution_state();

// The calling host thread's dynamic shared memory (max_dynamic_shared_bytes).
unsigned char* host_thread_dynamic_shared();

// The calling host thread's cache of device-constant reads, set up now: the
// one piece of the executor's thread-local state that poisoning must spare.
void* constant_read_cache(size_t* bytes);

// The calling host thread's buffer for the fills of unset registers, set up
// now (exec_unset_registers.cpp), which poisoning must spare as well.
void* unset_register_buffer(size_t* bytes);

// The thread-local objects of the fiber switch, set up now (none unless
// fibers switch with ucontext).
void fiber_thread_state(std::vector<std::pair<const void*, size_t>>* objects);

}  // namespace hostgpu::detail
