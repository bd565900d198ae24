// The tests' probe of the happens-before record (hostgpu/inspect.h).
#include "executor/block.h"
#include "hostgpu/inspect.h"
#include "ordering/happens_before.h"

namespace hostgpu::inspect {

OrderPoint order_point() {
  detail::BlockRun& block = detail::require_running_block("an order point");
  const detail::HappensBefore& order = detail::track_cluster_order(block);
  const detail::OrderStamp now = order.now(order.id(block.rank(), block.running_thread()));
  return OrderPoint{now.cluster, now.component, now.value};
}

bool ordered_after(const OrderPoint& point) {
  detail::BlockRun& block = detail::require_running_block("an order point");
  const detail::HappensBefore& order = detail::track_cluster_order(block);
  return order.ordered_after(order.id(block.rank(), block.running_thread()),
                             detail::OrderStamp{point.component, point.value, point.cluster});
}

}  // namespace hostgpu::inspect
