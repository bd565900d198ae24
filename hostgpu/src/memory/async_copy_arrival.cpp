// cp.async.mbarrier.arrive.noinc (hostgpu/device_async_copy.h). The PTX ISA
// ("cp.async.mbarrier.arrive", with mbarrier.test_wait's ordering): the
// system triggers an arrive-on operation on the mbarrier once every cp.async
// the thread initiated before the instruction has completed, asynchronously
// to it; with .noinc the pending count is not raised first, so the barrier's
// initial count must include the arrival; a wait that sees the phase
// complete sees those copies' bytes, and nothing else of the thread (the
// arrival is no release of its own accesses). CUTLASS's cutlass/arch/barrier.h
// says the same from the other side: cpasync_barrier_arrive_noinc issues the
// instruction with no count change of its own, cpasync_barrier_arrive the
// form that raises the count first.
//
// Here the copies leave the thread's queue (memory/async_copy.h) for a
// posted arrival (ordering/async_arrival.h): they land just before it lands,
// at once or, with late arrivals, where the schedule chooses, and at the
// latest when the thread returns; a later group wait does not land them.
// For the race checker their bytes are in flight from issue until the
// completion of the phase in progress when the arrival is issued, the phase
// it must count in: one that finds that phase completed without it when it
// lands overflows the phase's count and fails the launch.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_async_copy.h"
#include "memory/async_copy.h"
#include "memory/plain_access.h"
#include "memory/read_view.h"
#include "ordering/async_arrival.h"
#include "ordering/happens_before.h"
#include "ordering/mbarrier.h"

namespace hostgpu::detail {
namespace {

constexpr const char* kArrive = "cp.async.mbarrier.arrive.noinc";

// Just before the arrival lands, as the issuing thread: the copies land, in
// the phase they were counted for.
void land_counted(uint64_t* barrier, const std::vector<QueuedCopy>& copies, OrderStamp phase) {
  BlockRun& issuer = *running_block();
  const BarrierUse use = check_barrier_use(barrier, "the landing arrival of a cp.async.mbarrier.arrive.noinc");
  if (track_cluster_order(issuer).phase_in_progress(barrier).value != phase.value) {
    issuer.fail(std::string("the arrival of a ") + kArrive + " by " + issuer.thread_name(issuer.running_thread()) +
                " lands on " + barrier_text(use, barrier) +
                " after the phase in progress at its issue completed without it: more arrivals than the phase "
                "counts (does its initial count leave out the .noinc arrivals?)");
  }
  RealBytes real(&issuer);
  land_copies(copies);
  if (issuer.shadow().active()) issuer.look_at_stores();
}

}  // namespace

void async_copy_arrive(uint64_t* barrier) {
  BlockRun& block = require_running_block(kArrive);
  const BarrierUse use = check_barrier_use(barrier, kArrive);
  if (use.rank != block.rank()) block.fail(std::string(kArrive) + " on a barrier outside the block's own shared memory");
  const OrderStamp phase = track_cluster_order(block).phase_in_progress(barrier);
  std::vector<QueuedCopy> copies = block.running_async_copies().take_in_flight();
  PlainAccesses& accesses = block.cluster().grid().plain_accesses();
  for (const QueuedCopy& copy : copies) {
    accesses.copy_counted(reinterpret_cast<uintptr_t>(copy.destination), copy.bytes, "a cp.async", phase);
  }
  // An empty clock: the arrival orders the copies (by the phase), none of
  // the thread's own accesses.
  post_ordered_arrivals(
      &barrier, 1, 1, [barrier, copies = std::move(copies), phase] { land_counted(barrier, copies, phase); },
      std::make_shared<const VectorClock>(), true);
}

}  // namespace hostgpu::detail
