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
  for (const ForeignCounts& f : other.foreign) join_foreign(f.cluster, f.counts);
}

void VectorClock::join_foreign(uint32_t cluster, const std::vector<uint32_t>& theirs) {
  auto at = std::lower_bound(foreign.begin(), foreign.end(), cluster,
                             [](const ForeignCounts& f, uint32_t c) { return f.cluster < c; });
  if (at == foreign.end() || at->cluster != cluster) at = foreign.insert(at, ForeignCounts{cluster, {}});
  std::vector<uint32_t>& mine = at->counts;
  if (mine.size() < theirs.size()) mine.resize(theirs.size(), 0);
  for (size_t i = 0; i < theirs.size(); ++i) mine[i] = std::max(mine[i], theirs[i]);
}

void VectorClock::join_across(uint32_t mine, const VectorClock& other, uint32_t theirs) {
  if (mine == theirs) {
    join(other);
    return;
  }
  join_foreign(theirs, other.counts);
  for (const ForeignCounts& f : other.foreign) {
    if (f.cluster != mine) {
      join_foreign(f.cluster, f.counts);
      continue;
    }
    // Counts of this clock's own cluster that went round through another.
    if (counts.size() < f.counts.size()) counts.resize(f.counts.size(), 0);
    for (size_t i = 0; i < f.counts.size(); ++i) counts[i] = std::max(counts[i], f.counts[i]);
  }
}

uint32_t VectorClock::foreign_count(uint32_t cluster, uint32_t component) const {
  const auto at = std::lower_bound(foreign.begin(), foreign.end(), cluster,
                                   [](const ForeignCounts& f, uint32_t c) { return f.cluster < c; });
  if (at == foreign.end() || at->cluster != cluster || component >= at->counts.size()) return 0;
  return at->counts[component];
}

HappensBefore::HappensBefore(unsigned blocks, unsigned threads_per_block, uint32_t cluster)
    : threads_per_block_(threads_per_block),
      threads_(blocks * threads_per_block),
      cluster_(cluster),
      clocks_(threads_),
      commits_(threads_, 0),
      acquisitions_(threads_, 0) {
  auto none = std::make_shared<VectorClock>();
  none->counts.assign(2 * size_t{threads_}, 0);
  for (ThreadClock& clock : clocks_) clock.known = none;
}

VectorClock HappensBefore::clock_of(unsigned id) const {
  VectorClock clock = *clocks_[id].known;
  if (clock.counts.size() <= id) clock.counts.resize(id + 1, 0);
  clock.counts[id] = std::max(clock.counts[id], clocks_[id].own);
  return clock;
}

std::shared_ptr<const VectorClock> HappensBefore::release(unsigned id) {
  auto published = std::make_shared<const VectorClock>(clock_of(id));
  ++clocks_[id].own;
  return published;
}

VectorClock& HappensBefore::own_known(unsigned id) {
  std::shared_ptr<VectorClock>& known = clocks_[id].known;
  if (known.use_count() != 1) known = std::make_shared<VectorClock>(*known);
  return *known;
}

void HappensBefore::acquire(unsigned id, const VectorClock& clock) {
  own_known(id).join(clock);
  ++acquisitions_[id];
}

void HappensBefore::acquire_from(unsigned id, uint32_t home, const VectorClock& clock) {
  own_known(id).join_across(cluster_, clock, home);
  ++acquisitions_[id];
}

void HappensBefore::rendezvous(const std::vector<unsigned>& ids) {
  if (ids.empty()) return;
  // The threads mostly share what they know since their last rendezvous:
  // each distinct clock is joined once.
  auto all = std::make_shared<VectorClock>(*clocks_[ids.front()].known);
  std::vector<const VectorClock*> joined = {clocks_[ids.front()].known.get()};
  for (unsigned id : ids) {
    const VectorClock* known = clocks_[id].known.get();
    if (std::find(joined.begin(), joined.end(), known) != joined.end()) continue;
    all->join(*known);
    joined.push_back(known);
  }
  std::vector<uint32_t>& counts = all->counts;
  for (unsigned id : ids) {
    if (counts.size() <= id) counts.resize(id + 1, 0);
    counts[id] = std::max(counts[id], clocks_[id].own);
  }
  for (unsigned id : ids) {
    clocks_[id].known = all;
    ++clocks_[id].own;
    ++acquisitions_[id];
  }
}

OrderStamp HappensBefore::next_completion(unsigned id) const {
  return OrderStamp{threads_ + id, commits_[id] + 1, cluster_};
}

std::shared_ptr<const VectorClock> HappensBefore::commit(unsigned id) {
  VectorClock carried = clock_of(id);
  if (carried.counts.size() <= threads_ + id) carried.counts.resize(threads_ + id + 1, 0);
  carried.counts[threads_ + id] = ++commits_[id];
  ++clocks_[id].own;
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
  return OrderStamp{component, phases_completed_[component - 2 * threads_] + 1, cluster_};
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
  if (!record) {
    ClusterRun& cluster = block.cluster();
    record = std::make_unique<HappensBefore>(cluster.block_count(), block.thread_count(), cluster.index());
  }
  return *record;
}

void running_thread_acquires(BlockRun& block, const std::function<void(HappensBefore&, unsigned id)>& join,
                             bool looked) {
  if (!looked) block.stores_before_release();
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
