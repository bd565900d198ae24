#pragma once
// What each thread of a cluster is ordered after, as vector clocks, for the
// rules that hinge on it: a thread sees an asynchronous unit's results only
// once it is ordered after an observation of their completion, and a unit
// may overwrite what a thread read only once that read is ordered before it.
//
// Component i counts the releases of thread i (its arrivals on block, warp,
// cluster and mbarriers, its fences and release stores); component
// threads + i counts the completions of the asynchronous work thread i
// tracks (its tcgen05 commits), which reach a thread only through the
// barriers those completions arrive on; a component past those counts the
// completed phases of one mbarrier (the phases that bulk copies complete),
// which a thread acquires by its wait on a phase. A thread acquires at a
// completed rendezvous, a passed cluster wait, an mbarrier wait that saw its
// phase complete and an acquire pattern of fences and atomics
// (ordering/memory_order.h). Only __syncwarp orders the lanes of a warp;
// shuffles and votes exchange values, not order.
//
// A cluster keeps its record only once a kernel uses the instructions that
// need it, or once a block's async-proxy check starts looking at stores
// (kernels without them pay nothing); events before that have nothing to
// order.
//
// The records of a launch's clusters make one order: GPU-scope
// synchronisation (ordering/memory_order.h) carries a clock from one
// cluster's record to a thread of another, which keeps it as that cluster's
// components beside its own, and a stamp names the cluster whose record
// counts it, so that any thread of the launch can be judged ordered after it
// (what global memory needs).
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace hostgpu::detail {

class BlockRun;
class ClusterRun;

// A stamp's cluster when it is the judging record's own.
constexpr uint32_t kOwnCluster = UINT32_MAX;

// Counts of another cluster's record that a clock carries.
struct ForeignCounts {
  uint32_t cluster;  // its index in the launch
  std::vector<uint32_t> counts;
};

struct VectorClock {
  std::vector<uint32_t> counts;        // of its own cluster's record
  std::vector<ForeignCounts> foreign;  // of other clusters', by index
  // Joins a clock of the same cluster.
  void join(const VectorClock& other);
  // Joins into this clock, of cluster `mine`, a clock of cluster `theirs`.
  void join_across(uint32_t mine, const VectorClock& other, uint32_t theirs);
  // Its count of component `component` of another cluster's record.
  uint32_t foreign_count(uint32_t cluster, uint32_t component) const;

 private:
  void join_foreign(uint32_t cluster, const std::vector<uint32_t>& counts);
};

// An event's place: the component it counts on and its value there, in the
// record of cluster `cluster` of the launch.
struct OrderStamp {
  uint32_t component = 0;
  uint32_t value = 0;  // 0: nothing to be ordered after
  uint32_t cluster = kOwnCluster;
};

class HappensBefore {
 public:
  // The record of the cluster of index `cluster` in its launch.
  HappensBefore(unsigned blocks, unsigned threads_per_block, uint32_t cluster);

  uint32_t cluster() const { return cluster_; }
  unsigned id(unsigned rank, unsigned thread) const { return rank * threads_per_block_ + thread; }
  unsigned rank_of(unsigned id) const { return id / threads_per_block_; }
  unsigned thread_of(unsigned id) const { return id % threads_per_block_; }

  // Whether the event stamped (in any cluster's record of the launch)
  // happened before the thread's current point.
  bool ordered_after(unsigned id, OrderStamp stamp) const {
    if (stamp.value == 0) return true;
    const ThreadClock& clock = clocks_[id];
    if (stamp.cluster != kOwnCluster && stamp.cluster != cluster_) {
      return clock.known->foreign_count(stamp.cluster, stamp.component) >= stamp.value;
    }
    if (stamp.component == id) return clock.own >= stamp.value;
    const std::vector<uint32_t>& counts = clock.known->counts;
    return stamp.component < counts.size() && counts[stamp.component] >= stamp.value;
  }
  // The thread's current point: what its next release orders before others.
  OrderStamp now(unsigned id) const { return OrderStamp{id, clocks_[id].own, cluster_}; }
  // How often the thread has acquired: what it is ordered after changes only then.
  uint64_t acquisitions(unsigned id) const { return acquisitions_[id]; }

  // A release by the thread: its clock as it is, then it moves on.
  std::shared_ptr<const VectorClock> release(unsigned id);
  void acquire(unsigned id, const VectorClock& clock);
  // The same with a clock of cluster `home`'s record (this one's or another's).
  void acquire_from(unsigned id, uint32_t home, const VectorClock& clock);
  // A completed rendezvous: each of the threads ordered after all of them.
  void rendezvous(const std::vector<unsigned>& ids);

  // The asynchronous work the thread tracks: the stamp its next commit's
  // completion will carry, and that commit: a release whose clock also
  // carries the completion.
  OrderStamp next_completion(unsigned id) const;
  std::shared_ptr<const VectorClock> commit(unsigned id);

  // Mbarriers, by address: arrivals join the clock of the phase in progress;
  // a phase's completion makes it (with the earlier phases') what a wait on
  // that phase's parity acquires.
  void barrier_initialised(const void* barrier);
  void barrier_arrival(const void* barrier, const VectorClock& clock);
  void barrier_word_changed(const void* barrier, uint64_t before, uint64_t after);
  void barrier_waited(unsigned id, const void* barrier, uint32_t parity);
  // The completion of the barrier's phase in progress: what a thread that
  // waits on that phase, or is ordered after one that did, is ordered after.
  OrderStamp phase_in_progress(const void* barrier);

  // The cluster barrier.
  void cluster_arrival(unsigned id);
  void cluster_phase_completed();
  void cluster_waited(unsigned id);

 private:
  struct PhaseClocks {
    VectorClock in_progress;
    VectorClock completed[2];  // by parity of the phase, with every earlier phase's
  };
  PhaseClocks& phases(const void* barrier);
  // The component counting the barrier's completed phases (kept across
  // initialisations, so that its counts only grow).
  uint32_t phase_component(const void* barrier);

  // A thread's clock: its own component, and what it knows of the others,
  // shared with the threads it last met at a rendezvous (a block barrier
  // then costs one clock, not one per thread) until it acquires on its own.
  struct ThreadClock {
    std::shared_ptr<VectorClock> known;  // changed in place only while no other thread shares it
    uint32_t own = 1;                   // its first events, before any release
  };
  // The thread's clock whole.
  VectorClock clock_of(unsigned id) const;
  // What the thread knows, no longer shared: to be changed in place.
  VectorClock& own_known(unsigned id);

  unsigned threads_per_block_;
  unsigned threads_;
  uint32_t cluster_;
  std::vector<ThreadClock> clocks_;
  std::vector<uint32_t> commits_;
  std::vector<uint64_t> acquisitions_;
  std::unordered_map<const void*, PhaseClocks> barriers_;
  std::unordered_map<const void*, uint32_t> phase_components_;
  std::vector<uint32_t> phases_completed_;  // per phase component
  VectorClock cluster_in_progress_;
  VectorClock cluster_completed_;
};

// The running cluster's record, made on first use (null: none kept yet).
HappensBefore* cluster_order(ClusterRun& cluster);
HappensBefore& track_cluster_order(BlockRun& block);

// The running thread of `block` is ordered after more: its stores up to now
// are looked at first (they came before; `looked`: they just were, at the
// suspension it comes back from), then `join` grows its clock in the
// cluster's record, and its view of shared memory follows. Every wait and
// acquire goes through here, whether or not it had to wait.
void running_thread_acquires(BlockRun& block, const std::function<void(HappensBefore&, unsigned id)>& join,
                             bool looked = false);

// Lands `count` arrivals on the barrier's word, ordered by `clock` (null: a
// release of no thread), and keeps the cluster's record of its phases.
void land_ordered_arrival(ClusterRun& cluster, uint64_t* barrier, uint32_t count, const VectorClock* clock);

}  // namespace hostgpu::detail
