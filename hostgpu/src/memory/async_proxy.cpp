// Bulk copies and the async proxy's accesses to shared memory (device_cluster.h):
// a copy held in flight or landed, checked against the MMA operands of the
// block whose bytes it writes; a descriptor read checked against that block's
// proxy shadow (memory/proxy_shadow.h) for generic stores not fenced for the
// async proxy; and the operand bytes of MMAs held and watched there.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_cluster.h"
#include "memory/read_view.h"
#include "ordering/happens_before.h"
#include "tensor_core/operand_watch.h"

namespace hostgpu {

bool late_copies() {
  detail::ClusterRun& cluster = detail::require_running_block("a bulk copy").cluster();
  if (!cluster.settings().late_copies) return false;
  return !(cluster.settings().early_copies && cluster.chance(4));
}

bool poison_enabled() {
  detail::BlockRun* block = detail::running_block();
  return block != nullptr && block->cluster().settings().poison;
}

namespace {
void refuse_write_into_held(detail::BlockRun& block, const void* shared, size_t bytes, const char* what);
void refuse_unordered_write(detail::BlockRun& block, const void* shared, size_t bytes, const char* what);
void note_landing(detail::BlockRun& block, const void* destination, size_t bytes, const uint64_t* barrier);
void note_issue(detail::BlockRun& block, const void* destination, size_t bytes, uint64_t* barrier);
}  // namespace

void hold_bulk_copy(uint64_t* barrier, void* destination, const void* data, size_t bytes) {
  detail::BlockRun& block = detail::require_running_block("a bulk copy");
  refuse_unordered_write(block, destination, bytes, "a bulk copy");
  note_issue(block, destination, bytes, barrier);
  auto* target = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(data);
  block.cluster().in_flight_copies().push_back(
      detail::InFlightCopy{barrier, target, std::vector<unsigned char>(from, from + bytes)});
  if (block.cluster().settings().poison) {
    detail::RealBytes real(&block);
    std::memset(target, poison_byte, bytes);
    async_proxy_wrote(target, bytes);
  }
}

void land_bulk_copy(uint64_t* barrier, void* destination, const void* data, size_t bytes) {
  detail::BlockRun& block = detail::require_running_block("a bulk copy");
  refuse_unordered_write(block, destination, bytes, "a bulk copy");
  note_issue(block, destination, bytes, barrier);
  detail::RealBytes real(&block);
  std::memcpy(destination, data, bytes);
  async_proxy_wrote(destination, bytes);
  note_landing(block, destination, bytes, barrier);
}

uint32_t land_bulk_copies(uint64_t* barrier) {
  detail::BlockRun& block = detail::require_running_block("an mbarrier wait");
  std::vector<detail::InFlightCopy>& copies = block.cluster().in_flight_copies();
  uint64_t bytes = 0;
  const auto counted = [barrier](const detail::InFlightCopy& copy) { return copy.barrier == barrier; };
  if (std::none_of(copies.begin(), copies.end(), counted)) return 0;
  detail::RealBytes real(&block);
  for (const detail::InFlightCopy& copy : copies) {
    if (copy.barrier != barrier) continue;
    std::memcpy(copy.destination, copy.data.data(), copy.data.size());
    async_proxy_wrote(copy.destination, copy.data.size());
    note_landing(block, copy.destination, copy.data.size(), barrier);
    bytes += copy.data.size();
  }
  copies.erase(std::remove_if(copies.begin(), copies.end(),
                              [barrier](const detail::InFlightCopy& copy) { return copy.barrier == barrier; }),
               copies.end());
  return static_cast<uint32_t>(bytes);
}

namespace {

detail::BlockRun* shadow_owner(detail::ClusterRun& cluster, const void* shared) {
  for (unsigned rank = 0; rank < cluster.block_count(); ++rank) {
    if (cluster.has_block(rank) && cluster.block(rank).shadow().watches(shared)) return &cluster.block(rank);
  }
  return nullptr;
}

std::string hex_address(const void* address) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", address);
  return text;
}

// A copy may write its destination any time from its issue to its
// completion: none may touch the operands of an MMA in flight.
void refuse_write_into_held(detail::BlockRun& block, const void* shared, size_t bytes, const char* what) {
  detail::BlockRun* owner = shadow_owner(block.cluster(), shared);
  if (owner == nullptr) return;
  const unsigned char* held = owner->shadow().held_in(shared, bytes);
  if (held == nullptr) return;
  const std::string where = owner == &block ? "" : " of " + owner->block_name();
  block.fail(detail::operand_write_fault(what, held, where, true));
}

// And the thread that issues it must be ordered after the completion of
// every MMA that read what it overwrites: it is the copy's writer.
void refuse_unordered_write(detail::BlockRun& block, const void* shared, size_t bytes, const char* what) {
  refuse_write_into_held(block, shared, bytes, what);
  detail::BlockRun* owner = shadow_owner(block.cluster(), shared);
  if (owner == nullptr) return;
  const detail::HappensBefore& order = detail::track_cluster_order(block);
  const unsigned issuer = order.id(block.rank(), block.running_thread());
  const unsigned char* unordered = owner->shadow().operands().unordered_in(shared, bytes, order, issuer);
  if (unordered == nullptr) return;
  const std::string where = owner == &block ? "" : " of " + owner->block_name();
  block.fail(detail::operand_write_fault(what, unordered, where, false));
}

// The copy writes its bytes from its issue to the completion of the
// barrier's phase in progress: for the race checker a store of the issuing
// thread that a later access must be ordered after that completion.
void note_issue(detail::BlockRun& block, const void* destination, size_t bytes, uint64_t* barrier) {
  const detail::OrderStamp completion = detail::track_cluster_order(block).phase_in_progress(barrier);
  block.cluster().grid().plain_accesses().copy_issued(reinterpret_cast<uintptr_t>(destination), bytes,
                                                      detail::AccessKind::bulk_copy, "a bulk copy", &completion);
}

// The copy's bytes belong to the barrier's phase in progress: a plain read
// sees them once ordered after that phase's completion.
void note_landing(detail::BlockRun& block, const void* destination, size_t bytes, const uint64_t* barrier) {
  detail::BlockRun* owner = shadow_owner(block.cluster(), destination);
  if (owner == nullptr || bytes == 0) return;
  const size_t first = static_cast<size_t>(static_cast<const unsigned char*>(destination) - owner->shadow().base());
  const size_t end = std::min(owner->shadow().size(), first + bytes);
  owner->copy_landings().add(first, end, detail::track_cluster_order(block).phase_in_progress(barrier));
}

}  // namespace

void async_proxy_access(const void* shared, size_t bytes, const char* what) {
  detail::BlockRun& block = detail::require_running_block(what);
  block.cluster().note_async_proxy_kernel();
  // What the running thread stored up to now is its own.
  block.look_at_stores();
  detail::BlockRun* owner = shadow_owner(block.cluster(), shared);
  if (owner == nullptr) return;
  if (!owner->shadow().active()) {
    detail::RealBytes real(&block);
    owner->start_looking();  // earlier stores are unknown
  }
  size_t offset = 0;
  uint32_t writer = 0;
  if (!owner->shadow().unfenced(shared, bytes, &offset, &writer)) return;
  std::string by = "a thread";
  if (writer != detail::ProxyShadow::unknown) {
    const detail::HappensBefore& order = detail::track_cluster_order(block);
    detail::BlockRun& storing = block.cluster().block(order.rank_of(writer - 1));
    by = storing.thread_name(order.thread_of(writer - 1));
    if (&storing != owner) by += " of " + storing.block_name();
  }
  const std::string where = owner == &block ? "" : " of " + owner->block_name();
  block.fail(std::string(what) + " at shared address " +
             hex_address(static_cast<const unsigned char*>(shared) + offset) + " after a generic store by " + by +
             where + " with no fence.proxy.async between them");
}

void async_proxy_wrote(const void* shared, size_t bytes) {
  detail::BlockRun& block = detail::require_running_block("the async proxy");
  refuse_write_into_held(block, shared, bytes, "a bulk copy");
  if (detail::BlockRun* owner = shadow_owner(block.cluster(), shared)) owner->shadow().async_wrote(shared, bytes);
}

void async_proxy_fence() {
  detail::BlockRun& block = detail::require_running_block("fence.proxy.async");
  block.proxy_fence();
  // It orders the thread's mbarrier.init writes for the async proxy too.
  block.fence_barrier_inits(block.running_thread());
}

void hold_mma_operand(const void* shared, size_t bytes) {
  detail::BlockRun& block = detail::require_running_block("an MMA");
  if (detail::BlockRun* owner = shadow_owner(block.cluster(), shared)) owner->shadow().hold(shared, bytes);
}

void release_mma_operand(const void* shared, size_t bytes) {
  detail::BlockRun& block = detail::require_running_block("an MMA");
  if (detail::BlockRun* owner = shadow_owner(block.cluster(), shared)) owner->shadow().release(shared, bytes);
}

namespace detail {
void watch_mma_operand(const void* shared, size_t bytes, uint32_t issuer,
                       const std::shared_ptr<const MmaCompletion>& completion) {
  BlockRun& block = require_running_block("an MMA");
  if (BlockRun* owner = shadow_owner(block.cluster(), shared)) {
    owner->shadow().operands().watch(shared, bytes, issuer, completion);
  }
}
}  // namespace detail

}  // namespace hostgpu
