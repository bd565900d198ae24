// Posted mbarrier arrivals (device_async_arrival.h): checked at post, landed
// at once or, with late arrivals, by the schedule (executor/arrivals_in_flight.cpp).
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_async_arrival.h"
#include "hostgpu/device_mbarrier.h"
#include "hostgpu/device_sync.h"
#include "ordering/async_arrival.h"
#include "ordering/happens_before.h"
#include "ordering/mbarrier.h"

namespace hostgpu {

void post_arrival(uint64_t* barrier, uint32_t count, ArrivalAction before_landing) {
  post_arrivals(&barrier, 1, count, std::move(before_landing));
}

void post_arrivals(uint64_t* const* barriers, size_t n, uint32_t count, ArrivalAction before_landing) {
  detail::post_ordered_arrivals(barriers, n, count, std::move(before_landing), nullptr);
}

namespace detail {

void post_ordered_arrivals(uint64_t* const* barriers, size_t n, uint32_t count, ArrivalAction before_landing,
                           std::shared_ptr<const VectorClock> clock, bool at_return) {
  BlockRun* block = running_block();
  if (block == nullptr) throw std::logic_error("an mbarrier arrival posted outside a kernel");
  std::vector<GridRun::Target> targets;
  for (size_t i = 0; i < n; ++i) {
    const BarrierUse use = check_barrier_use(barriers[i], "an mbarrier arrival");
    targets.push_back(GridRun::Target{barriers[i], count, use.cluster, use.rank});
  }
  if (!clock) {
    if (HappensBefore* order = cluster_order(block->cluster())) {
      block->stores_before_release();
      clock = order->release(order->id(block->rank(), block->running_thread()));
    }
  }
  GridRun& grid = block->cluster().grid();
  if (!grid.settings().late_arrivals) {
    if (before_landing) before_landing();
    for (const GridRun::Target& target : targets) {
      const uint32_t phase = mbarrier::decode(*target.barrier).phase;
      land_ordered_arrival(*target.cluster, target.barrier, target.count, clock.get());
      if (mbarrier::decode(*target.barrier).phase != phase) grid.hurry_waiters(target.barrier);
    }
    grid.note_change();
  } else {
    for (GridRun::Target& target : targets) target.clock = clock;
    grid.post(*block, block->running_thread(), std::move(targets), std::move(before_landing), at_return);
  }
  yield_point();
}

}  // namespace detail
}  // namespace hostgpu
