#pragma once
// The running block's shared memory, laid out as the GPU lays it out
// (memory/shared_layout.h): its shared window starts with the system's
// kilobyte (compute capability 9.0 on), then the kernel's static shared
// memory as its footprint declares it (register_kernel_footprint), then the
// launch's dynamic shared memory, 16-byte aligned; the block's allocation
// ends there. Like the GPU's, its contents are undefined when a block starts.
//
// Static shared memory that the tensor cores, bulk copies or descriptors
// reach by its window address (which a thread_local `__shared__` variable
// has none of) is taken with static_shared, at the start of the static
// bytes. A window address is a byte's offset from the window's start, and
// the window starts on a 1024-byte boundary of the host's memory, so that
// host addresses and window addresses agree on every alignment the
// swizzles use.
#include <cstddef>

namespace hostgpu {

// The largest opt-in shared memory (static and dynamic) of any supported device.
constexpr size_t max_dynamic_shared_bytes = 232448;

namespace detail {
void* dynamic_shared_base();
void* static_shared_base(size_t bytes);
// The running block's window (offset 0 of its shared addresses) and its allocation.
unsigned char* shared_window_base();
size_t shared_window_bytes();
}  // namespace detail

template <typename T>
T* dynamic_shared() {
  return static_cast<T*>(detail::dynamic_shared_base());
}

// The running block's static shared memory in its window: `bytes` from the
// start of the static bytes, the same offset in every block of the launch.
// Faults when the kernel's footprint declares fewer static bytes.
template <typename T>
T* static_shared(size_t bytes) {
  return static_cast<T*>(detail::static_shared_base(bytes));
}

// A bulk copy's box or an MMA operand (`what`) reaches `bytes` bytes from
// `first` in the shared memory of a block of the running cluster: faults
// unless they lie in one object of that block's shared memory (its
// korvath_static_shared array or its dynamic shared memory), naming the
// objects and the window offset where it leaves the first. Addresses of a
// block's other static variables, which the host keeps outside the window,
// are not checked.
void check_shared_object(const void* first, size_t bytes, const char* what);

}  // namespace hostgpu
