// Fences and strong accesses of device code (device_sync.h: memory_fence,
// strong_access), by the release and acquire patterns of ordering/memory_order.h.
#include "ordering/memory_order.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"

namespace hostgpu::detail {
namespace {

// A release a relaxed read saw, acquired at the reading thread's next fence.
struct Seen {
  Released release;
  MemoryScope read_scope;
};

struct ThreadFences {
  Released fenced;         // its clock at its last fence (null: none yet)
  std::vector<Seen> seen;  // by its strong reads since then
};

// Kept with each block: its threads' fences and its shared memory's clocks.
struct BlockOrder {
  std::vector<ThreadFences> threads;
  LocationClocks shared;
};

const char order_key = 0;

BlockOrder& order_of(BlockRun& block) {
  std::shared_ptr<void>& slot = block.object(&order_key);
  if (!slot) {
    auto made = std::make_shared<BlockOrder>();
    made->threads.resize(block.thread_count());
    slot = made;
  }
  return *static_cast<BlockOrder*>(slot.get());
}

MemoryScope narrower(MemoryScope a, MemoryScope b) { return a < b ? a : b; }

ThreadPlace running_place(BlockRun& block) {
  return ThreadPlace{block.cluster().index(), block.rank(), block.running_thread()};
}

// The clocks of the memory that holds `address`: the shared memory of a
// block of the cluster, else global memory.
LocationClocks& clocks_holding(BlockRun& block, const void* address) {
  ClusterRun& cluster = block.cluster();
  const int rank = cluster.owner_rank(address);
  if (rank >= 0 && cluster.has_block(static_cast<unsigned>(rank))) {
    return order_of(cluster.block(static_cast<unsigned>(rank))).shared;
  }
  return cluster.grid().global_clocks();
}

// Whether an access of `me` at `scope` synchronises with `release` (the two
// are morally strong: each one's scope includes the other's thread).
bool synchronises(const Released& release, const ThreadPlace& me, MemoryScope scope) {
  return !(release.by == me) && scope_includes(release.scope, release.by, me) &&
         scope_includes(scope, me, release.by);
}

void acquire(BlockRun& block, const std::vector<const Released*>& releases) {
  if (releases.empty()) return;
  running_thread_acquires(block, [&releases](HappensBefore& order, unsigned id) {
    for (const Released* r : releases) order.acquire_from(id, r->by.cluster, *r->clock);
  });
}

// The running thread's release at `scope`: its clock now, its stores up to
// now looked at first.
Released release_now(BlockRun& block, MemoryScope scope) {
  block.stores_before_release();
  HappensBefore& order = track_cluster_order(block);
  block.cluster().grid().note_memory_release();
  if (scope >= MemoryScope::gpu) block.cluster().grid().note_device_release(block.cluster().index());
  return Released{running_place(block), scope, order.release(order.id(block.rank(), block.running_thread()))};
}

// A thread's later clock holds its earlier one: one per thread and scope.
void add_release(std::vector<Released>& clocks, Released release) {
  for (Released& r : clocks) {
    if (r.by == release.by && r.scope == release.scope) {
      r = std::move(release);
      return;
    }
  }
  clocks.push_back(std::move(release));
}

void remember(ThreadFences& thread, const Released& release, MemoryScope read_scope) {
  for (const Seen& s : thread.seen) {
    if (s.release.clock == release.clock && s.read_scope == read_scope) return;  // a poll read it before
  }
  thread.seen.push_back(Seen{release, read_scope});
}

}  // namespace

bool scope_includes(MemoryScope scope, const ThreadPlace& a, const ThreadPlace& b) {
  switch (scope) {
    case MemoryScope::cta: return a.cluster == b.cluster && a.rank == b.rank;
    case MemoryScope::cluster: return a.cluster == b.cluster;
    case MemoryScope::gpu:
    case MemoryScope::sys: return true;
  }
  return false;
}

std::vector<Released>* LocationClocks::find(const void* address) {
  const auto found = released_.find(address);
  return found == released_.end() ? nullptr : &found->second;
}

void memory_fence(MemoryScope scope) {
  BlockRun* block = running_block();
  if (block == nullptr || !block->in_fiber()) return;
  ThreadFences& thread = order_of(*block).threads[block->running_thread()];
  const ThreadPlace me = running_place(*block);
  // The acquire half: the releases the thread's strong reads since its last
  // fence saw, when this fence's scope includes their threads too.
  std::vector<const Released*> acquired;
  for (const Seen& s : thread.seen) {
    if (scope_includes(scope, me, s.release.by)) acquired.push_back(&s.release);
  }
  acquire(*block, acquired);
  thread.seen.clear();
  // The release half: what the thread's later strong writes release.
  thread.fenced = release_now(*block, scope);
}

void strong_access(const void* address, StrongAccess access, MemoryOrder order, MemoryScope scope) {
  BlockRun* block = running_block();
  if (block == nullptr || !block->in_fiber()) return;
  const bool releases = order == MemoryOrder::release || order == MemoryOrder::acq_rel;
  // Until a thread of the launch fences or releases, nothing is released anywhere.
  if (!releases && !block->cluster().grid().memory_released()) return;
  ThreadFences& thread = order_of(*block).threads[block->running_thread()];
  LocationClocks& clocks = clocks_holding(*block, address);
  const ThreadPlace me = running_place(*block);
  std::vector<Released>* held = clocks.find(address);
  if (access != StrongAccess::write && held != nullptr) {
    std::vector<const Released*> read_from;
    for (const Released& r : *held) {
      if (synchronises(r, me, scope)) read_from.push_back(&r);
    }
    if (order == MemoryOrder::acquire || order == MemoryOrder::acq_rel) {
      acquire(*block, read_from);
    } else {
      for (const Released* r : read_from) remember(thread, *r, scope);
    }
  }
  if (access == StrongAccess::read) return;
  Released mine;
  if (releases) {
    mine = release_now(*block, scope);
  } else if (thread.fenced.clock) {
    mine = thread.fenced;
    mine.scope = narrower(thread.fenced.scope, scope);
  }
  if (held == nullptr && !mine.clock) return;
  std::vector<Released>& kept = held != nullptr ? *held : clocks.at(address);
  // A read-modify-write continues the release sequences it reads from; a
  // plain write ends every one but its own thread's.
  const bool continues = access == StrongAccess::read_modify_write;
  const auto ended = [&](const Released& r) { return !(r.by == me) && !(continues && synchronises(r, me, scope)); };
  kept.erase(std::remove_if(kept.begin(), kept.end(), ended), kept.end());
  if (mine.clock) add_release(kept, std::move(mine));
  if (kept.empty()) clocks.forget(address);
}

}  // namespace hostgpu::detail
