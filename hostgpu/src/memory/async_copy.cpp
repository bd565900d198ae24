#include "memory/async_copy.h"

#include <cstdint>
#include <cstring>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/settings.h"
#include "hostgpu/device_async_copy.h"
#include "hostgpu/plain_access.h"
#include "executor/grid_run.h"
#include "memory/plain_access.h"
#include "memory/read_view.h"
#include "ordering/happens_before.h"
#include "tensor_core/operand_watch.h"

namespace hostgpu::detail {
namespace {

bool aligned(const void* address, unsigned bytes) { return reinterpret_cast<uintptr_t>(address) % bytes == 0; }

}  // namespace

std::string AsyncCopyQueue::enqueue(void* destination, const void* source, unsigned total_bytes,
                                    unsigned source_bytes) {
  if (total_bytes != 4 && total_bytes != 8 && total_bytes != 16) {
    return "asynchronous copy of " + std::to_string(total_bytes) + " bytes (4, 8 or 16 are possible)";
  }
  if (source_bytes > total_bytes) {
    return "asynchronous copy reading " + std::to_string(source_bytes) + " source bytes into " +
           std::to_string(total_bytes);
  }
  if (!aligned(destination, total_bytes) || (source_bytes > 0 && !aligned(source, total_bytes))) {
    return "asynchronous copy of " + std::to_string(total_bytes) + " bytes at a misaligned address";
  }
  QueuedCopy copy{static_cast<unsigned char*>(destination), total_bytes, {}};
  if (source_bytes > 0) std::memcpy(copy.data, source, source_bytes);
  uncommitted_.push_back(copy);
  return {};
}

void AsyncCopyQueue::commit() {
  committed_.push_back(std::move(uncommitted_));
  uncommitted_.clear();
}

void AsyncCopyQueue::wait(unsigned pending_groups) {
  while (committed_.size() > pending_groups) {
    land_copies(committed_.front());
    // Landed for the thread that waits: ordered before what it does next.
    for (const QueuedCopy& copy : committed_.front()) note_copy_landed(copy.destination, copy.bytes);
    committed_.pop_front();
  }
}

void AsyncCopyQueue::complete_all() {
  commit();
  wait(0);
}

std::vector<QueuedCopy> AsyncCopyQueue::take_in_flight() {
  std::vector<QueuedCopy> taken;
  for (std::vector<QueuedCopy>& group : committed_) {
    taken.insert(taken.end(), group.begin(), group.end());
    group.clear();
  }
  taken.insert(taken.end(), uncommitted_.begin(), uncommitted_.end());
  uncommitted_.clear();
  return taken;
}

void land_copies(const std::vector<QueuedCopy>& copies) {
  for (const QueuedCopy& copy : copies) std::memcpy(copy.destination, copy.data, copy.bytes);
}

void async_copy(void* destination, const void* source, unsigned total_bytes, unsigned source_bytes) {
  BlockRun& block = require_running_block("an asynchronous copy");
  const std::string refusal = block.running_async_copies().enqueue(destination, source, total_bytes, source_bytes);
  if (!refusal.empty()) block.fail(refusal);
  // A plain read of its source now; its destination's bytes are in flight
  // until the issuing thread waits for its group.
  PlainAccesses& accesses = block.cluster().grid().plain_accesses();
  if (source_bytes > 0) hostgpu_plain_load(source, source_bytes, "a cp.async's source");
  accesses.copy_issued(reinterpret_cast<uintptr_t>(destination), total_bytes, AccessKind::async_copy, "a cp.async",
                       nullptr);
  // The copy may land any time before its group's wait; its issuing thread
  // must be ordered after every MMA that read what it overwrites.
  if (const unsigned char* held = block.shadow().held_in(destination, total_bytes)) {
    block.fail(operand_write_fault("an asynchronous copy", held, "", true));
  }
  if (block.shadow().active()) {
    const HappensBefore& order = track_cluster_order(block);
    const unsigned issuer = order.id(block.rank(), block.running_thread());
    if (const unsigned char* at = block.shadow().operands().unordered_in(destination, total_bytes, order, issuer)) {
      block.fail(operand_write_fault("an asynchronous copy", at, "", false));
    }
  }
  // Until its group's wait the destination holds what the GPU leaves there: anything.
  if (block.cluster().settings().poison) {
    RealBytes real(&block);
    std::memset(destination, poison_byte, total_bytes);
  }
}

void async_copy_commit() { require_running_block("an asynchronous copy commit").running_async_copies().commit(); }

void async_copy_wait(unsigned pending_groups) {
  BlockRun& block = require_running_block("an asynchronous copy wait");
  RealBytes real(&block);
  block.running_async_copies().wait(pending_groups);
}

void async_copy_wait_all() {
  BlockRun& block = require_running_block("an asynchronous copy wait");
  RealBytes real(&block);
  block.running_async_copies().complete_all();
}

}  // namespace hostgpu::detail
