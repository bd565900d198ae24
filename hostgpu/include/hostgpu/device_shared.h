#pragma once
// Dynamic shared memory of the running block: the host thread's buffer of
// max_dynamic_shared_bytes, aligned to 1024 bytes, of which a launch uses its
// dynamic_shared_bytes. Like the GPU's, its contents are undefined when a
// block starts.
//
// The same buffer is the block's shared window: static shared memory that
// the tensor cores, bulk copies or descriptors reach by its window address
// (which a thread_local `__shared__` variable has none of) is taken with
// static_shared, from the kilobyte after the dynamic bytes on, as much as the
// kernel's footprint declares (register_kernel_footprint).
#include <cstddef>

namespace hostgpu {

// The largest opt-in dynamic shared memory of any supported device.
constexpr size_t max_dynamic_shared_bytes = 232448;

namespace detail {
void* dynamic_shared_base();
void* static_shared_base(size_t bytes);
}

template <typename T>
T* dynamic_shared() {
  return static_cast<T*>(detail::dynamic_shared_base());
}

// The running block's static shared memory in its window: `bytes` from a
// 1024-byte boundary, the same offset in every block of the launch. Faults
// when the kernel's footprint declares fewer static bytes.
template <typename T>
T* static_shared(size_t bytes) {
  return static_cast<T*>(detail::static_shared_base(bytes));
}

}  // namespace hostgpu
