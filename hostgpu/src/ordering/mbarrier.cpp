// The checked mbarrier operations (device_mbarrier.h).
#include <cstdio>
#include <stdexcept>
#include <string>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_cluster.h"
#include "hostgpu/device_mbarrier.h"
#include "hostgpu/device_sync.h"
#include "ordering/happens_before.h"
#include "ordering/mbarrier.h"

namespace hostgpu {
namespace detail {
namespace {

BlockRun& require_block(const char* what) {
  BlockRun* block = running_block();
  if (block == nullptr) throw std::logic_error(std::string(what) + " called outside a kernel");
  return *block;
}

std::string offset_text(ClusterRun& cluster, unsigned rank, const void* address) {
  char text[32];
  const uintptr_t low = cluster.grid().slot(cluster.slot_of(rank)).tls_low;
  std::snprintf(text, sizeof(text), "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address) - low));
  return text;
}

std::string barrier_name(ClusterRun& cluster, unsigned rank, const void* barrier) {
  return "the mbarrier at shared offset " + offset_text(cluster, rank, barrier) + " of " + cluster.block(rank).block_name();
}

// The pending transaction count of a phase stays within +-(2^20 - 1) bytes.
constexpr int64_t kMostPendingTx = (int64_t{1} << 20) - 1;

// `tx` plus `delta` bytes, or a fault naming the barrier and the count.
int32_t checked_tx(const BarrierUse& use, const void* barrier, int32_t tx, int64_t delta, const char* what) {
  const int64_t sum = int64_t{tx} + delta;
  if (sum > kMostPendingTx || sum < -kMostPendingTx) {
    running_block()->fail(std::string(what) + " of " + std::to_string(delta < 0 ? -delta : delta) +
                          " bytes on " + barrier_text(use, barrier) + " takes its pending transaction count to " +
                          std::to_string(sum) + " (at most " + std::to_string(kMostPendingTx) + " either way)");
  }
  return static_cast<int32_t>(sum);
}

}  // namespace

BarrierUse check_barrier_use(const void* barrier, const char* what) {
  BlockRun& running = require_block(what);
  ClusterRun& cluster = running.cluster();
  const int found = cluster.owner_rank(barrier);
  if (found < 0) running.fail(std::string(what) + ": an address outside the shared memory of every block of the cluster");
  const unsigned rank = static_cast<unsigned>(found);
  // Named only in a fault: a wait's tests come here many times.
  const auto where = [&] { return barrier_name(cluster, rank, barrier); };
  if (cluster.exited(rank)) running.fail(std::string(what) + " on " + where() + ", which has exited");
  BlockRun& owner = cluster.block(rank);
  const BarrierRecord* record = owner.barrier_record(barrier);
  if (record == nullptr) running.fail(std::string(what) + " on " + where() + " before its initialisation");
  const unsigned thread = running.running_thread();
  const bool by_cluster_barrier = running.cluster_waited(thread) > record->init_arrivals;
  if (&owner != &running) {
    if (!by_cluster_barrier) {
      running.fail(std::string(what) + " on " + where() +
                   ", whose initialisation no cluster barrier has ordered before it");
    }
  } else if (thread != record->init_thread && !by_cluster_barrier &&
             running.block_barriers_passed(thread) <= record->init_barriers &&
             !(thread / 32 == record->init_thread / 32 && running.warp_syncs_passed(thread) > record->init_warp_syncs)) {
    running.fail(std::string(what) + " on " + where() + ", whose initialisation by " +
                 running.thread_name(record->init_thread) + " no barrier has ordered before it");
  }
  return BarrierUse{&cluster, rank};
}

std::string barrier_text(const BarrierUse& use, const void* barrier) {
  return barrier_name(*use.cluster, use.rank, barrier);
}

BarrierUse check_async_barrier_use(const void* barrier, const char* what) {
  const BarrierUse use = check_barrier_use(barrier, what);
  BlockRun& owner = use.cluster->block(use.rank);
  const BarrierRecord* record = owner.barrier_record(barrier);
  if (!record->async_visible) {
    running_block()->fail(std::string(what) + " on " + barrier_text(use, barrier) +
                          ", whose initialisation by " + owner.thread_name(record->init_thread) +
                          " was not fenced for the async proxy (no fence.mbarrier_init or fence.proxy.async "
                          "by that thread after its mbarrier.init)");
  }
  return use;
}

}  // namespace detail

namespace mbarrier {
namespace {

// The running thread's release, when its cluster keeps order.
std::shared_ptr<const detail::VectorClock> released_clock(detail::ClusterRun& cluster) {
  detail::HappensBefore* order = detail::cluster_order(cluster);
  if (order == nullptr) return nullptr;
  detail::BlockRun& running = *detail::running_block();
  running.stores_before_release();
  return order->release(order->id(running.rank(), running.running_thread()));
}

void counted_complete_tx(detail::ClusterRun& cluster, uint64_t* barrier, uint32_t bytes) {
  const uint64_t before = *barrier;
  apply_complete_tx(barrier, bytes);
  if (detail::HappensBefore* order = detail::cluster_order(cluster)) order->barrier_word_changed(barrier, before, *barrier);
}

}  // namespace

void init(uint64_t* barrier, uint32_t arrivals) {
  detail::BlockRun& block = detail::require_block("mbarrier.init");
  if (block.cluster().owner_rank(barrier) != static_cast<int>(block.rank())) {
    block.fail("mbarrier.init of an address outside the block's shared memory");
  }
  if (arrivals == 0 || arrivals > kCountMask) block.fail("mbarrier.init with " + std::to_string(arrivals) + " arrivals");
  if (const detail::BarrierRecord* live = block.barrier_record(barrier)) {
    block.fail("mbarrier.init of the mbarrier at shared offset " +
               detail::offset_text(block.cluster(), block.rank(), barrier) + ", initialised by " +
               block.thread_name(live->init_thread) + " and not invalidated since (mbarrier.inval)");
  }
  *barrier = encode({arrivals, arrivals, 0, 0});
  const unsigned thread = block.running_thread();
  detail::BarrierRecord record;
  record.init_thread = thread;
  record.init_arrivals = block.cluster_arrival(thread);
  record.init_barriers = block.block_barriers();
  record.init_warp_syncs = block.warp_syncs(thread);
  block.record_barrier(barrier, record);
  if (detail::HappensBefore* order = detail::cluster_order(block.cluster())) order->barrier_initialised(barrier);
  block.cluster().note_change();
}

void inval(uint64_t* barrier) {
  detail::BlockRun& block = detail::require_block("mbarrier.inval");
  const detail::BarrierUse use = detail::check_barrier_use(barrier, "mbarrier.inval");
  if (use.cluster->owner_rank(barrier) != static_cast<int>(block.rank())) {
    block.fail("mbarrier.inval of an address outside the block's shared memory");
  }
  block.forget_barrier(barrier);
  block.cluster().note_change();
}

void init_fence() {
  detail::BlockRun& block = detail::require_block("fence.mbarrier_init");
  block.fence_barrier_inits(block.running_thread());
}

void check(const uint64_t* barrier, const char* what) { detail::check_barrier_use(barrier, what); }

void check_bulk_copy(const uint64_t* barrier, const char* what) { detail::check_async_barrier_use(barrier, what); }

uint64_t arrive(uint64_t* barrier, uint32_t count) {
  detail::BarrierUse use = detail::check_barrier_use(barrier, "mbarrier.arrive");
  const uint64_t before = *barrier;
  const uint32_t phase = decode(before).phase;
  detail::land_ordered_arrival(*use.cluster, barrier, count, released_clock(*use.cluster).get());
  use.cluster->note_change();
  if (decode(*barrier).phase != phase) use.cluster->grid().hurry_waiters(barrier);
  detail::yield_point();
  return before;
}

void arrive_expect_tx(uint64_t* barrier, uint32_t bytes) {
  detail::BarrierUse use = detail::check_barrier_use(barrier, "mbarrier.arrive.expect_tx");
  // The bytes first, then the arrival: the phase cannot complete in between.
  State s = decode(*barrier);
  s.tx = detail::checked_tx(use, barrier, s.tx, bytes, "mbarrier.arrive.expect_tx");
  const uint32_t phase = s.phase;
  *barrier = encode(s);
  detail::land_ordered_arrival(*use.cluster, barrier, 1, released_clock(*use.cluster).get());
  use.cluster->note_change();
  if (decode(*barrier).phase != phase) use.cluster->grid().hurry_waiters(barrier);
  detail::yield_point();
}

void complete_tx(uint64_t* barrier, uint32_t bytes) {
  detail::BarrierUse use = detail::check_async_barrier_use(barrier, "a bulk copy's complete_tx");
  detail::checked_tx(use, barrier, decode(*barrier).tx, -int64_t{bytes}, "a bulk copy's complete_tx");
  counted_complete_tx(*use.cluster, barrier, bytes);
  use.cluster->note_change();
}

bool phase_complete(uint64_t* barrier, uint32_t parity) {
  detail::BarrierUse use = detail::check_barrier_use(barrier, "mbarrier.try_wait");
  detail::BlockRun& running = *detail::running_block();
  running.note_polled_barrier(barrier);
  const bool looked = running.take_look_at_poll();
  const uint32_t landed = land_bulk_copies(barrier);
  if (landed != 0) {
    detail::checked_tx(use, barrier, decode(*barrier).tx, -int64_t{landed}, "a bulk copy's complete_tx");
    counted_complete_tx(*use.cluster, barrier, landed);
    use.cluster->note_change();
  }
  const bool complete = decode(*barrier).phase != (parity & 1u);
  if (complete && detail::cluster_order(*use.cluster) != nullptr) {
    // A phase that completed before the test orders the thread's earlier
    // stores before what it acquires all the same.
    const auto waited = [barrier, parity](detail::HappensBefore& order, unsigned id) {
      order.barrier_waited(id, barrier, parity);
    };
    detail::running_thread_acquires(running, waited, looked);
  }
  return complete;
}

}  // namespace mbarrier
}  // namespace hostgpu
