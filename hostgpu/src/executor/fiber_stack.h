#pragma once
// Fiber stacks for the threads of a block: mapped once per host thread with a
// guard page below each (an overflow faults instead of corrupting a neighbour)
// and reused by every later block.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/context/stack_context.hpp>

namespace hostgpu::detail {

// Large enough for kernels that keep big register arrays on the stack.
constexpr size_t fiber_stack_bytes = 256 * 1024;

class FiberStackPool {
 public:
  FiberStackPool() = default;
  ~FiberStackPool();
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;

  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& stack) noexcept;

 private:
  std::vector<void*> free_tops_;
};

// The pool of the calling host thread.
FiberStackPool& thread_stack_pool();

// The stack allocator handed to boost::context::fiber; keeps the top of the
// stack it gives (the stack is the fiber_stack_bytes below it).
struct PooledFiberStack {
  FiberStackPool* pool;
  uintptr_t* top;
  boost::context::stack_context allocate() {
    boost::context::stack_context stack = pool->allocate();
    *top = reinterpret_cast<uintptr_t>(stack.sp);
    return stack;
  }
  void deallocate(boost::context::stack_context& stack) noexcept { pool->deallocate(stack); }
};

}  // namespace hostgpu::detail
