// Mbarrier arrivals in flight (late arrivals): posted by commits and remote
// arrives, landed when a waiting thread needs them or when the schedule
// chooses, each after the work it tracks has taken effect.
#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_mbarrier.h"
#include "ordering/happens_before.h"

namespace hostgpu::detail {

void GridRun::post(BlockRun& issuer, unsigned thread, std::vector<Target> targets, ArrivalAction action,
                   bool at_return) {
  posted_.push_back(Posted{next_post_++, &issuer, thread, std::move(targets), std::move(action), at_return});
}

void GridRun::land_at_return(BlockRun& issuer, unsigned thread) {
  for (;;) {
    const auto due = std::find_if(posted_.begin(), posted_.end(), [&](const Posted& p) {
      return p.at_return && p.issuer == &issuer && p.thread == thread;
    });
    if (due == posted_.end() || finished_) return;
    // Once every target has landed the post leaves the list.
    size_t target = 0;
    while (due->targets[target].landed) ++target;
    deliver(*due, target);
  }
}

std::string GridRun::arrival_in_flight_for(const ClusterRun* cluster, unsigned rank) const {
  for (const Posted& posted : posted_) {
    for (const Target& target : posted.targets) {
      if (!target.landed && target.cluster == cluster && target.rank == rank) {
        return "an mbarrier arrival posted by " + thread_label(*posted.issuer, posted.thread);
      }
    }
  }
  return {};
}

// Lands one arrival in flight: one that a waiting thread polls for if there
// is any, so that the rest stay in flight as long as nothing needs them.
bool GridRun::deliver_one(bool needed_only) {
  std::vector<const void*> polled;
  for (const Entry& entry : queue_) {
    if (const void* barrier = slots_[entry.slot]->block->polled_barrier(entry.thread)) polled.push_back(barrier);
  }
  const auto wanted = [&polled](const Target& target) {
    return std::find(polled.begin(), polled.end(), target.barrier) != polled.end();
  };
  for (const bool only_wanted : {true, false}) {
    if (!only_wanted && needed_only) break;
    size_t pending = 0;
    for (const Posted& posted : posted_) {
      for (const Target& target : posted.targets) pending += !target.landed && (!only_wanted || wanted(target));
    }
    if (pending == 0) continue;
    size_t pick = settings_.schedule == ScheduleKind::shuffle ? random_() % pending : 0;
    for (Posted& posted : posted_) {
      for (size_t t = 0; t < posted.targets.size(); ++t) {
        const Target& target = posted.targets[t];
        if (target.landed || (only_wanted && !wanted(target))) continue;
        if (pick-- == 0) {
          deliver(posted, t);
          return true;
        }
      }
    }
  }
  return false;
}

// Runs, in post order, the actions of the issuing thread's posts up to and
// including `posted`, as the work a commit tracks completes in order.
void GridRun::run_actions_up_to(const Posted& posted) {
  for (Posted& earlier : posted_) {
    if (earlier.order > posted.order) break;
    if (earlier.acted || earlier.issuer != posted.issuer || earlier.thread != posted.thread) continue;
    earlier.acted = true;
    if (!earlier.action) continue;
    BlockRun* previous = exchange_running_block(earlier.issuer);
    const unsigned replaced = earlier.issuer->act_as(earlier.thread);
    try {
      earlier.action();
    } catch (const KernelFault&) {
    } catch (const std::exception& error) {
      if (fault_.empty()) finish(thread_label(*earlier.issuer, earlier.thread) + ": " + error.what());
    }
    earlier.issuer->act_as(replaced);
    exchange_running_block(previous);
    if (!earlier.issuer->fault().empty()) finish(earlier.issuer->fault());
    if (finished_) return;
  }
}

void GridRun::deliver(Posted& posted, size_t index) {
  settle_views();
  run_actions_up_to(posted);
  if (finished_) return;
  Target& target = posted.targets[index];
  if (target.cluster->exited(target.rank)) {
    finish("an mbarrier arrival posted by " + thread_label(*posted.issuer, posted.thread) + " lands on " +
           target.cluster->block(target.rank).block_name() + ", which has exited");
    return;
  }
  const uint32_t phase = mbarrier::decode(*target.barrier).phase;
  land_ordered_arrival(*target.cluster, target.barrier, target.count, target.clock.get());
  target.landed = true;
  note_change();
  if (mbarrier::decode(*target.barrier).phase != phase) hurry_waiters(target.barrier);
  const bool done = std::all_of(posted.targets.begin(), posted.targets.end(),
                                [](const Target& t) { return t.landed; });
  if (done) {
    const uint64_t order = posted.order;
    posted_.remove_if([order](const Posted& p) { return p.order == order; });
  }
}

}  // namespace hostgpu::detail
