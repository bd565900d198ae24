#pragma once
// Asynchronous copies into shared memory, per thread, as the GPU's copy
// groups behave: a copy reads its source when it is issued and lands in its
// destination only when the issuing thread waits for its group (or with the
// mbarrier arrival that covers it), so a read before then sees the old
// contents. Copies still pending when a thread
// returns are completed then.
#include <cstdint>

namespace hostgpu::detail {

// Queues a copy of `source_bytes` bytes from source followed by zeros up to
// `total_bytes` (at most 16; both addresses aligned to total_bytes).
void async_copy(void* destination, const void* source, unsigned total_bytes, unsigned source_bytes);

// Closes the copies queued since the last commit into one group (possibly empty).
void async_copy_commit();

// Completes the oldest committed groups until at most `pending_groups` remain.
void async_copy_wait(unsigned pending_groups);

// Completes every queued copy, committed or not.
void async_copy_wait_all();

// cp.async.mbarrier.arrive.noinc on a barrier of the running block: one
// arrival, counted in the barrier's initial count, once every copy the
// thread queued before it (committed or not, not covered by an earlier
// arrival) has landed. Those copies are the arrival's from then on: they
// land with it, at a point the schedule chooses, and no later group wait
// lands them (a GPU's would wait for them too: here a thread sees them
// only through the phase, as the kernels read them).
void async_copy_arrive(uint64_t* barrier);

}  // namespace hostgpu::detail
