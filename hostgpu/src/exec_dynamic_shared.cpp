// The block's dynamic shared memory: one buffer per host thread, under the
// name CUTLASS's kernel entry point declares (`extern __shared__ char smem[]`
// in namespace cutlass), so that cutlass::device_kernel runs unchanged.
#include <string>

#include "exec_state.h"
#include "hostgpu/device_shared.h"
#include "hostgpu/device_sync.h"

namespace {
char first_byte() {
  volatile char zero = 0;
  return zero;
}
}  // namespace

namespace cutlass {
// Initialised dynamically on purpose: units that declare it `extern` call its
// per-host-thread init function, which g++ only emits for dynamic initialisation.
alignas(1024) thread_local char smem[hostgpu::max_dynamic_shared_bytes] = {first_byte()};
}  // namespace cutlass

namespace hostgpu::detail {

void* dynamic_shared_base() { return execution_state().dynamic_shared; }

size_t static_shared_offset(size_t dynamic_shared_bytes) { return (dynamic_shared_bytes + 1023) / 1024 * 1024; }

size_t shared_window_bytes(size_t dynamic_shared_bytes, size_t static_shared_bytes) {
  if (static_shared_bytes == 0) return dynamic_shared_bytes;
  return static_shared_offset(dynamic_shared_bytes) + static_shared_bytes;
}

void* static_shared_base(size_t bytes) {
  const ExecutionState& state = execution_state();
  if (state.dynamic_shared == nullptr) fault("static shared memory outside a kernel");
  if (bytes > state.static_shared_bytes) {
    fault("the kernel uses " + std::to_string(bytes) + " bytes of static shared memory, its footprint declares " +
          std::to_string(state.static_shared_bytes));
  }
  return state.dynamic_shared + state.static_shared_offset;
}

unsigned char* host_thread_dynamic_shared() { return reinterpret_cast<unsigned char*>(cutlass::smem); }

}  // namespace hostgpu::detail
