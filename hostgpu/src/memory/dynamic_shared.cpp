// The block's shared window: in one buffer per host thread, under the name
// CUTLASS's kernel entry point declares (`extern __shared__ char smem[]` in
// namespace cutlass), so that cutlass::device_kernel links unchanged. The
// window lies inside the buffer a page or more in, so an access through
// that name itself lies before the window: kernels reach the window through
// dynamic_shared and static_shared.
#include <string>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/execution_state.h"
#include "executor/grid_run.h"
#include "hostgpu/device_shared.h"
#include "hostgpu/device_sync.h"

namespace {
char first_byte() {
  volatile char zero = 0;
  return zero;
}

constexpr size_t kPage = 4096;
// The largest window (the system's kilobyte, static and dynamic bytes and
// the alignment between them), whole pages of it, a page before it, the room
// to move a window within its first page and at least one guarded page
// after it.
constexpr size_t kBufferBytes = (1024 + hostgpu::max_dynamic_shared_bytes + 16 + kPage - 1) / kPage * kPage + 3 * kPage;
}  // namespace

namespace cutlass {
// Initialised dynamically on purpose: units that declare it `extern` call its
// per-host-thread init function, which g++ only emits for dynamic initialisation.
alignas(kPage) thread_local char smem[kBufferBytes] = {first_byte()};
}  // namespace cutlass

namespace hostgpu::detail {

void* dynamic_shared_base() { return execution_state().dynamic_shared; }

unsigned char* shared_window_base() { return execution_state().shared_window; }

size_t shared_window_bytes() { return execution_state().shared_window_bytes; }

void* static_shared_base(size_t bytes) {
  const ExecutionState& state = execution_state();
  if (state.shared_window == nullptr) fault("static shared memory outside a kernel");
  if (bytes > state.static_shared_bytes) {
    fault("the kernel uses " + std::to_string(bytes) + " bytes of static shared memory, its footprint declares " +
          std::to_string(state.static_shared_bytes));
  }
  BlockRun* block = running_block();
  if (block != nullptr && !block->cluster().grid().claim_static_shared(bytes)) {
    fault("korvath_static_shared of " + std::to_string(bytes) + " bytes where the kernel took " +
          std::to_string(block->cluster().grid().static_claimed()) +
          " before: the host device places one such array per kernel");
  }
  return state.shared_window + state.static_shared_offset;
}

unsigned char* host_thread_shared_buffer() { return reinterpret_cast<unsigned char*>(cutlass::smem); }

size_t host_thread_shared_buffer_bytes() { return sizeof(cutlass::smem); }

WindowPlace place_window(unsigned char* buffer, size_t window_bytes) {
  auto* pages =
      reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(buffer) + kPage - 1) / kPage * kPage) + kPage;
  const size_t whole_pages = (window_bytes + kPage - 1) / kPage * kPage;
  const size_t kilobytes = (window_bytes + 1023) / 1024 * 1024;
  return WindowPlace{pages + (whole_pages - kilobytes), pages + whole_pages};
}

}  // namespace hostgpu::detail
