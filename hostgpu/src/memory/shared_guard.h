#pragma once
// Pages past a block's shared memory allocation that no access may reach.
// The block's window lies in its host thread's shared buffer so that the
// allocation ends within a kilobyte of a page boundary; the whole pages
// from there to the buffer's end are made inaccessible while the block is
// resident. A plain access into them (a load, a store, a copy landing) is
// caught by the stand-in's SIGSEGV handler, which opens the pages again so
// that the access completes, and records the address for the host thread
// that made it: the executor turns it into a fault of the running thread
// once the fiber gives the turn back (take_guard_hit). Faults at any other
// address go to the handler that was installed before.
#include <cstddef>
#include <cstdint>

namespace hostgpu::detail {

class SharedGuard {
 public:
  SharedGuard() = default;
  ~SharedGuard() { release(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

  // Makes the whole pages in [begin, end) inaccessible (none: nothing).
  void protect(unsigned char* begin, unsigned char* end);
  // Opens them again.
  void release();

 private:
  int entry_ = -1;
  uintptr_t begin_ = 0;
  uintptr_t end_ = 0;
};

// The first guarded address the calling host thread touched since the last
// call, or 0.
uintptr_t take_guard_hit();

}  // namespace hostgpu::detail
