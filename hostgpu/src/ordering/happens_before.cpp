#include "ordering/happens_before.h"

#include <algorithm>

#include "executor/block.h"
#include "executor/cluster.h"
#include "hostgpu/device_mbarrier.h"
#include "memory/read_view.h"

namespace hostgpu::detail {

void VectorClock::join(const VectorClock& other) {
  if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
  // Plain pointers and a fixed length, so that the loop vectorises: the
  // async-proxy check joins at every barrier of the kernels that use it.
  uint32_t* mine = counts.data();
  const uint32_t* theirs = other.counts.data();
  const size_t length = other.counts.size();
  for (size_t i = 0; i < length; ++i) mine[i] = std::max(mine[i], theirs[i]);
}

HappensBefore::HappensBefore(unsigned blocks, unsigned threads_per_block)
    : threads_per_block_(threads_per_block),
      threads_(blocks * threads_per_block),
      clocks_(threads_),
      commits_(threads_, 0),
      acquisitions_(threads_, 0) {
  for (unsigned i = 0; i < threads_; ++i) {
    clocks_[i].counts.assign(2 * size_t{threads_}, 0);
    clocks_[i].counts[i] = 1;  // its first events, before any release
  }
}

std::shared_ptr<const VectorClock> HappensBefore::release(unsigned id) {
  auto published = std::make_shared<const VectorClock>(clocks_[id]);
  ++clocks_[id].counts[id];
  return published;
}

void HappensBefore::acquire(unsigned id, const VectorClock& clock) {
  clocks_[id].join(clock);
  ++acquisitions_[id];
}

void HappensBefore::rendezvous(const std::vector<unsigned>& ids) {
  if (ids.empty()) return;
  VectorClock all = clocks_[ids.front()];
  for (unsigned id : ids) all.join(clocks_[id]);
  for (unsigned id : ids) {
    clocks_[id] = all;
    ++clocks_[id].counts[id];
    ++acquisitions_[id];
  }
}

OrderStamp HappensBefore::next_completion(unsigned id) const { return OrderStamp{threads_ + id, commits_[id] + 1}; }

std::shared_ptr<const VectorClock> HappensBefore::commit(unsigned id) {
  VectorClock carried = clocks_[id];
  carried.counts[threads_ + id] = ++commits_[id];
  ++clocks_[id].counts[id];
  return std::make_shared<const VectorClock>(std::move(carried));
}

HappensBefore::PhaseClocks& HappensBefore::phases(const void* barrier) { return barriers_[barrier]; }

void HappensBefore::barrier_initialised(const void* barrier) { barriers_.erase(barrier); }

void HappensBefore::barrier_arrival(const void* barrier, const VectorClock& clock) {
  phases(barrier).in_progress.join(clock);
}

uint32_t HappensBefore::phase_component(const void* barrier) {
  const auto [at, added] =
      phase_components_.emplace(barrier, 2 * threads_ + static_cast<uint32_t>(phases_completed_.size()));
  if (added) phases_completed_.push_back(0);
  return at->second;
}

OrderStamp HappensBefore::phase_in_progress(const void* barrier) {
  const uint32_t component = phase_component(barrier);
  return OrderStamp{component, phases_completed_[component - 2 * threads_] + 1};
}

void HappensBefore::barrier_word_changed(const void* barrier, uint64_t before, uint64_t after) {
  const uint32_t parity = mbarrier::decode(before).phase;
  if (parity == mbarrier::decode(after).phase) return;
  PhaseClocks& p = phases(barrier);
  p.completed[parity] = p.completed[parity ^ 1u];
  p.completed[parity].join(p.in_progress);
  p.in_progress.counts.clear();
  const uint32_t component = phase_component(barrier);
  std::vector<uint32_t>& counts = p.completed[parity].counts;
  if (counts.size() <= component) counts.resize(component + 1, 0);
  counts[component] = ++phases_completed_[component - 2 * threads_];
}

void HappensBefore::barrier_waited(unsigned id, const void* barrier, uint32_t parity) {
  const auto found = barriers_.find(barrier);
  if (found != barriers_.end()) acquire(id, found->second.completed[parity & 1u]);
}

void HappensBefore::cluster_arrival(unsigned id) { cluster_in_progress_.join(*release(id)); }

void HappensBefore::cluster_phase_completed() {
  cluster_completed_.join(cluster_in_progress_);
  cluster_in_progress_.counts.clear();
}

void HappensBefore::cluster_waited(unsigned id) { acquire(id, cluster_completed_); }

HappensBefore* cluster_order(ClusterRun& cluster) { return cluster.order_record().get(); }

HappensBefore& track_cluster_order(BlockRun& block) {
  std::unique_ptr<HappensBefore>& record = block.cluster().order_record();
  if (!record) record = std::make_unique<HappensBefore>(block.cluster().block_count(), block.thread_count());
  return *record;
}

void running_thread_acquires(BlockRun& block, const std::function<void(HappensBefore&, unsigned id)>& join) {
  block.stores_before_release();
  HappensBefore& order = track_cluster_order(block);
  join(order, order.id(block.rank(), block.running_thread()));
  hide_unordered(block);  // the thread may see more from here on
}

void land_ordered_arrival(ClusterRun& cluster, uint64_t* barrier, uint32_t count, const VectorClock* clock) {
  HappensBefore* order = cluster_order(cluster);
  const uint64_t before = *barrier;
  if (order != nullptr && clock != nullptr) order->barrier_arrival(barrier, *clock);
  mbarrier::apply_arrival(barrier, count);
  if (order != nullptr) order->barrier_word_changed(barrier, before, *barrier);
}

}  // namespace hostgpu::detail
