#pragma once
// Posted arrivals that carry the order they release (ordering/happens_before.h):
// a commit's arrival carries the completion of the work it tracks.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hostgpu/device_async_arrival.h"

namespace hostgpu::detail {

struct VectorClock;

// post_arrivals, the arrivals ordered by `clock` (null: by the running
// thread's release, when its cluster keeps order); `at_return`: landed by
// the thread's return at the latest (GridRun::post).
void post_ordered_arrivals(uint64_t* const* barriers, size_t n, uint32_t count, ArrivalAction before_landing,
                           std::shared_ptr<const VectorClock> clock, bool at_return = false);

}  // namespace hostgpu::detail
