// The cluster and wait functions of device code (device_cluster.h); its bulk
// copies and async-proxy accesses are in memory/async_proxy.cpp.
#include <stdexcept>
#include <string>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_cluster.h"
#include "hostgpu/device_shared.h"

namespace hostgpu {
namespace {

detail::BlockRun& require_block(const char* what) {
  detail::BlockRun* block = detail::running_block();
  if (block == nullptr) throw std::logic_error(std::string(what) + " called outside a kernel");
  return *block;
}

detail::BlockRun& require_rank(const char* what, unsigned rank) {
  detail::BlockRun& block = require_block(what);
  if (rank >= block.cluster().block_count()) {
    block.fail(std::string(what) + " names block rank " + std::to_string(rank) + " of a cluster of " +
               std::to_string(block.cluster().block_count()));
  }
  return block;
}

}  // namespace

ClusterPlace cluster_place() {
  detail::BlockRun& block = require_block("a cluster special register");
  const uint3 dim = block.cluster().cluster_dim();
  const uint3 at = block.block_idx();
  ClusterPlace place;
  place.cluster_dim = dim;
  place.block = uint3{at.x % dim.x, at.y % dim.y, at.z % dim.z};
  place.cluster = uint3{at.x / dim.x, at.y / dim.y, at.z / dim.z};
  place.rank = block.rank();
  place.blocks = block.cluster().block_count();
  return place;
}

namespace {

void* map_into(const void* shared, unsigned rank, bool plain_access, bool own_accesses) {
  detail::BlockRun& block = require_rank("mapa", rank);
  detail::ClusterRun& cluster = block.cluster();
  void* mapped = cluster.map_shared(shared, block.rank(), rank);
  if (mapped == nullptr) block.fail("mapa of an address outside the block's shared memory");
  // An instruction's own check of the barrier it reaches names an exited peer.
  if (plain_access && cluster.exited(rank)) {
    block.fail("mapa into the shared memory of " + cluster.block(rank).block_name() + ", which has exited");
  }
  if (plain_access && rank != block.rank()) {
    cluster.block(rank).note_mapped_by_peer(block.cluster_arrival(block.running_thread()));
    if (own_accesses) block.note_peer_mapping(rank);
  }
  return mapped;
}

}  // namespace

void* map_shared(const void* shared, unsigned rank) { return map_into(shared, rank, true, false); }

void* map_shared_generic(const void* shared, unsigned rank) { return map_into(shared, rank, true, true); }

void* peer_address(const void* shared, unsigned rank) { return map_into(shared, rank, false, false); }

unsigned shared_rank(const void* shared) {
  detail::BlockRun& block = require_block("a shared::cluster address");
  detail::ClusterRun& cluster = block.cluster();
  for (unsigned rank = 0; rank < cluster.block_count(); ++rank) {
    if (cluster.map_shared(shared, rank, rank) != nullptr) return rank;
  }
  block.fail("an address outside the shared memory of every block of the cluster");
}

unsigned char* block_shared_window(unsigned rank, size_t* bytes) {
  detail::BlockRun& block = require_rank("shared memory of a cluster block", rank);
  if (block.cluster().exited(rank)) {
    block.fail("shared memory of " + block.cluster().block(rank).block_name() + ", which has exited");
  }
  *bytes = block.cluster().grid().shared_layout().bytes();
  return block.cluster().shared_window_of(rank);
}

void check_shared_object(const void* first, size_t bytes, const char* what) {
  detail::BlockRun& block = require_block(what);
  detail::ClusterRun& cluster = block.cluster();
  const detail::GridRun& grid = cluster.grid();
  const auto* at = static_cast<const unsigned char*>(first);
  const detail::Slot* owner = grid.slot_holding(first);
  const detail::Slot& own = grid.slot(cluster.slot_of(block.rank()));
  // Past the host's buffer but within the reach of the block's window
  // addresses (18 bits): past its allocation all the same.
  if (owner == nullptr && at >= own.shared_window && at - own.shared_window < (1 << 18)) owner = &own;
  if (owner == nullptr || owner->shared_window == nullptr) return;  // a static variable the host keeps elsewhere
  const std::string whose = owner->block == nullptr || owner->block == &block ? "" : " of " + owner->block->block_name();
  if (at < owner->shared_window) {
    block.fail(std::string(what) + whose + " starts " + std::to_string(owner->shared_window - at) +
               " bytes before the start of the block's shared window");
  }
  const std::string fault = detail::shared_extent_fault(grid.shared_layout(), grid.static_claimed(),
                                                        static_cast<size_t>(at - owner->shared_window), bytes,
                                                        std::string(what) + whose);
  if (!fault.empty()) block.fail(fault);
}

void* block_state(unsigned rank, const void* key, size_t bytes) {
  return require_rank("block state", rank).cluster().block(rank).state(key, bytes);
}

void cluster_arrive() {
  detail::BlockRun& block = require_block("barrier.cluster.arrive");
  block.signal_sync("barrier.cluster.arrive");
  block.cluster().cluster_arrive(block.rank(), block.running_thread());
}

void cluster_wait() { require_block("barrier.cluster.wait").cluster_wait(); }

void wait_state_changed() {
  if (detail::BlockRun* block = detail::running_block()) block->cluster().note_change();
}

namespace detail {
void poll_yield(const char* what) { require_block("a wait").poll_yield(what); }
void poll_satisfied() { require_block("a wait").poll_satisfied(); }

// The thread goes to a random place among those queued (the front: it goes
// on at once), so that of the threads waiting for what it just published
// some run before its next accesses and some after.
void yield_point() {
  BlockRun* block = running_block();
  if (block == nullptr || !block->in_fiber() || !block->cluster().settings().yields) return;
  block->yield(YieldTo::anywhere);
}
}  // namespace detail

}  // namespace hostgpu
