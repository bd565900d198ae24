// mbarrier.try_wait's time limit (device_mbarrier.h: times_out_early). A
// GPU suspends a thread whose test finds the phase incomplete until the
// phase completes or a time limit of its own passes, and the limit may pass
// before anything the phase waits for has happened. With early time-outs on,
// such a test says no at once, without giving the turn away, up to a number
// of times drawn for each phase, the same for every thread that waits for
// it (a late copy is late for all of them): a loop that gives up after a
// few tests goes on before the phase completes, while a loop that tests
// until the phase completes only tests a little longer, and a wait that can
// never complete still ends in the stall report.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "executor/block.h"
#include "executor/cluster.h"
#include "hostgpu/device_mbarrier.h"
#include "ordering/mbarrier.h"

namespace hostgpu::mbarrier {
namespace {

// Early time-outs are drawn as 2^k - 1, k from 0 to this, for each phase
// (all its waiters time out so often) and for each wait (a thread's own
// test may time out more often): a loop of up to 2^k - 1 tests is seen
// giving up in about one phase in (kMostDoublings + 1) once k reaches it,
// at an average cost of a few hundred extra tests per wait.
constexpr unsigned kMostDoublings = 10;

// A thread's current wait: the barrier and parity it tests and the barrier
// waits it had passed when it began (passing one ends it), and the early
// time-outs it has left.
struct TimedWait {
  const void* barrier;
  uint32_t parity;
  bool begun;
  unsigned long long waits_passed;
  uint32_t left;
};

const char kTimedWaits = 0;  // the key of the block's TimedWait records
const char kSlowPhases = 0;  // the key of the block's SlowPhases

// How slow each barrier's current phase is: the time limit passes before a
// phase completes for all of its waiters alike (its copies or arrivals are
// late for everyone), so the number is drawn once per phase.
struct SlowPhase {
  uint32_t phase;
  uint32_t timeouts;
};
using SlowPhases = std::unordered_map<const void*, SlowPhase>;

uint32_t draw_timeouts(detail::ClusterRun& cluster) {
  const unsigned doublings = static_cast<unsigned>(cluster.random()() % (kMostDoublings + 1));
  return (1u << doublings) - 1u;
}

}  // namespace

bool times_out_early(uint64_t* barrier, uint32_t parity) {
  detail::BlockRun* block = detail::running_block();
  if (block == nullptr || !block->in_fiber()) return false;
  detail::ClusterRun& cluster = block->cluster();
  if (!cluster.settings().early_timeouts) return false;
  detail::check_barrier_use(barrier, "mbarrier.try_wait");
  parity &= 1u;
  std::shared_ptr<void>& held = block->object(&kSlowPhases);
  if (!held) held = std::make_shared<SlowPhases>();
  SlowPhases& slow = *static_cast<SlowPhases*>(held.get());
  const uint32_t phase = decode(*barrier).phase;
  // A test that finds its phase complete says so: copies and arrivals in
  // flight are not looked at, as a test that timed out never saw them.
  auto found = slow.find(barrier);
  if (phase != parity) {
    // The phase drawn for has completed: the next one is drawn afresh.
    if (found != slow.end() && found->second.phase != phase) slow.erase(found);
    return false;
  }
  if (found == slow.end() || found->second.phase != phase) {
    found = slow.insert_or_assign(barrier, SlowPhase{phase, draw_timeouts(cluster)}).first;
  }
  auto* waits = static_cast<TimedWait*>(block->state(&kTimedWaits, sizeof(TimedWait) * block->thread_count()));
  TimedWait& wait = waits[block->running_thread()];
  const unsigned long long passed = block->sync_waits();
  if (!wait.begun || wait.barrier != barrier || wait.parity != parity || wait.waits_passed != passed) {
    // At least the phase's, and now and then more for this thread alone.
    wait = TimedWait{barrier, parity, true, passed, std::max(found->second.timeouts, draw_timeouts(cluster))};
  }
  if (wait.left == 0) return false;
  --wait.left;
  return true;
}

}  // namespace hostgpu::mbarrier
