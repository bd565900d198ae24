// The executor's side of device atomics (device_sync.h: atomic_done). An
// atomic that changes memory wakes the waiters and, with yields on, sends
// the threads polling that address to the front of the queue, ahead of the
// changing thread's next accesses, as a flag's readers on other SMs may see
// it raised before its writer's next store lands. An atomic that leaves
// memory as it was is a poll: one that reads something new goes on at once
// (to whatever the flag guards), one that reads what the thread's last poll
// there read is a spin and gives the turn away.
#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_sync.h"

namespace hostgpu::detail {
namespace {

// A thread's last poll: the address and what it read there.
struct LastPoll {
  const void* address;
  unsigned long long bits;
};

const char kLastPolls = 0;  // the key of the block's LastPoll records

}  // namespace

void atomic_done(const void* address, unsigned long long old_bits, bool changed) {
  BlockRun* block = running_block();
  if (block == nullptr || !block->in_fiber()) return;
  ClusterRun& cluster = block->cluster();
  if (changed) {
    cluster.note_change();
    cluster.grid().hurry_waiters(address);
    yield_point();
    return;
  }
  auto* polls = static_cast<LastPoll*>(block->state(&kLastPolls, sizeof(LastPoll) * block->thread_count()));
  LastPoll& last = polls[block->running_thread()];
  const bool spinning = last.address == address && last.bits == old_bits;
  last = LastPoll{address, old_bits};
  block->note_polled_barrier(address);
  if (spinning) block->yield();
}

}  // namespace hostgpu::detail
