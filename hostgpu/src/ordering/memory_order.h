#pragma once
// What fences and strong accesses (atomics, and loads and stores marked
// .relaxed, .acquire or .release) order, by the memory model's release and
// acquire patterns, kept as a race detector keeps them for atomics: each
// location holds the clocks released into it.
//
// A release pattern on a location (a release operation on it, or a fence
// followed by a strong write on it) puts the releasing thread's clock (at the
// release, or at that fence) into the location's clocks, at the pattern's
// scope (the narrower of the fence's and the write's). An acquire pattern (an
// acquire operation, or a strong read followed by a fence) joins into the
// reading thread the clocks of the location it read whose scope includes the
// reader and whose releaser its own scope includes (morally strong): at once
// for an acquire operation, at its next fence for a relaxed read. A
// read-modify-write continues the release sequence it reads from (it keeps
// the clocks that reach it, adding its own when it releases); a plain strong
// write ends it (keeping its own thread's). So a relaxed access with no fence
// orders nothing but itself. fence.sc counts as fence.acq_rel: its single
// order matters to no rule the stand-in checks.
//
// A block's shared memory keeps its clocks with the block; global memory
// with the launch, whose clusters they join across (ordering/happens_before.h).
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "hostgpu/device_sync.h"
#include "ordering/happens_before.h"

namespace hostgpu::detail {

// A thread of the launch: its cluster's index, its block's rank, its index.
struct ThreadPlace {
  uint32_t cluster = 0;
  unsigned rank = 0;
  unsigned thread = 0;
  bool operator==(const ThreadPlace& other) const {
    return cluster == other.cluster && rank == other.rank && thread == other.thread;
  }
};

// Whether `scope`, as seen by thread `a`, includes thread `b`.
bool scope_includes(MemoryScope scope, const ThreadPlace& a, const ThreadPlace& b);

// A clock released into a location (or by a thread's fence).
struct Released {
  ThreadPlace by;
  MemoryScope scope = MemoryScope::cta;
  std::shared_ptr<const VectorClock> clock;  // in the record of by.cluster; null: none
};

// The clocks released into the locations of one memory (a block's shared
// memory, or the launch's global memory), by a location's first byte.
class LocationClocks {
 public:
  bool empty() const { return released_.empty(); }
  // Null when nothing was released there.
  std::vector<Released>* find(const void* address);
  std::vector<Released>& at(const void* address) { return released_[address]; }
  void forget(const void* address) { released_.erase(address); }

 private:
  std::unordered_map<const void*, std::vector<Released>> released_;
};

}  // namespace hostgpu::detail
