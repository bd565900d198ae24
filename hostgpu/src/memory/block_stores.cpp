// The running thread's stores as the block's proxy shadow sees them
// (memory/proxy_shadow.h): looked at when the thread suspends or releases,
// stamped with its place in the cluster's order, in its own block and in the
// peers it mapped; and its fence.proxy.async.
#include <cstdint>

#include "executor/block.h"
#include "executor/cluster.h"
#include "memory/read_view.h"
#include "ordering/happens_before.h"
#include "tensor_core/operand_watch.h"

namespace hostgpu::detail {

StorePoint BlockRun::store_point(unsigned index) {
  const HappensBefore& order = track_cluster_order(*this);
  return StorePoint{index, order.now(order.id(rank_, index))};
}

void BlockRun::start_looking() { shadow_.start(track_cluster_order(*this)); }

void BlockRun::look_at_stores() {
  if (!shadow_.active()) {
    RealBytes real(this);  // what the bytes hold, not the running thread's view
    start_looking();
    return;
  }
  const StorePoint at = store_point(running_);
  const auto look = [&](ProxyShadow& shadow, const char* where) {
    // Bytes the running thread's view hides hold poison: a store there is
    // whatever is not poison.
    look_hidden_.clear();
    if (!hidden_.empty()) hidden_.ranges_in(shadow.base(), shadow.size(), &look_hidden_);
    shadow.attribute(at, look_hidden_);
    bool in_flight = false;
    if (const unsigned char* held = shadow.take_store_into_held(&in_flight)) {
      fail(operand_write_fault("a generic store", held, where, in_flight));
    }
  };
  look(shadow_, "");
  // Stores through mapa land in the peers' shared memory: they are the running thread's too.
  const uint32_t peers = threads_[running_].mapped_peers;
  for (unsigned rank = 0; peers != 0 && rank < cluster_.block_count(); ++rank) {
    if (((peers >> rank) & 1u) == 0 || rank == rank_ || !cluster_.has_block(rank) || cluster_.exited(rank)) continue;
    ProxyShadow& theirs = cluster_.block(rank).shadow();
    if (theirs.active()) look(theirs, " of a peer block");
  }
}

void BlockRun::note_peer_mapping(unsigned rank) {
  uint32_t& peers = threads_[running_].mapped_peers;
  if ((peers >> rank) & 1u) return;
  // From now on the thread may read there: the peer's bytes it is not
  // ordered after are hidden at once.
  RealBytes real(this);
  peers |= 1u << rank;
  BlockRun& peer = cluster_.block(rank);
  if (!peer.shadow_.active()) peer.start_looking();
  peer.peer_readers_.push_back(track_cluster_order(*this).id(rank_, running_));
}

void BlockRun::proxy_fence() {
  RealBytes real(this);
  look_at_stores();
  const HappensBefore& order = track_cluster_order(*this);
  shadow_.fence(store_point(running_), order, order.id(rank_, running_));
}

}  // namespace hostgpu::detail
