// A block's stay in a slot: set up on the slot's host thread (the execution
// state, the shared window with its poison and guards), retired once its
// threads have returned (what it must leave untouched), and torn down after
// the launch.
#include <cstring>
#include <exception>
#include <string>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/execution_state.h"
#include "executor/grid_run.h"
#include "hostgpu/device_coordinates.h"
#include "memory/thread_storage.h"

namespace hostgpu::detail {

void GridRun::set_up(Slot& slot) {
  // A guard page an earlier launch's block touched on this host thread after
  // a fault that ended it is not this block's.
  take_guard_hit();
  if (settings_.poison && !slot.calling_thread) poison_thread_storage();
  ClusterRun& cluster = *slot.cluster;
  ExecutionState& state = execution_state();
  state.device = launch_.device;
  state.compute_capability = launch_.compute_capability;
  state.registers_per_thread = launch_.registers_per_thread;
  slot.shared_buffer = host_thread_shared_buffer();
  const WindowPlace place = place_window(slot.shared_buffer, shared_layout_.bytes());
  slot.shared_window = place.window;
  state.shared_window = slot.shared_window;
  state.shared_window_bytes = shared_layout_.bytes();
  state.dynamic_shared = place.window + shared_layout_.dynamic_offset;
  state.static_shared_offset = shared_layout_.reserved;
  state.static_shared_bytes = shared_layout_.static_bytes;
  gridDim = launch_.grid;
  blockDim = launch_.block;
  blockIdx = cluster.block_idx(slot.rank);
  tls_probe = this;
  const uintptr_t thread_pointer = reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  slot.tls_high = thread_pointer;
  slot.tls_low = thread_pointer - program_tls().bytes;
  // Shared memory holds nothing defined when a block starts: zero on a kind
  // device, poison on a hostile one. The bytes no object backs hold poison
  // always, and must still hold it when the block exits; the whole pages
  // after the window are guarded while it is resident.
  const size_t window = shared_layout_.bytes();
  std::memset(slot.shared_window, settings_.poison ? poison_byte : 0, window);
  for (const WindowRange& range : unbacked_ranges(shared_layout_)) {
    std::memset(slot.shared_window + range.first, poison_byte, range.end - range.first);
  }
  slot.guard.protect(place.guard, slot.shared_buffer + host_thread_shared_buffer_bytes());
  slot.needs_set_up = false;
  slot.fresh = false;
  slot.leads = 0;
  slot.first_lead = settings_.run_ahead ? static_cast<unsigned>(random_()) : 0;
  BlockRun* block = nullptr;
  try {
    block = &cluster.make_block(slot.rank);
  } catch (const std::exception& error) {
    finish(std::string("set up a block: ") + error.what());
    return;
  }
  slot.block = block;
  plain_accesses_->block_placed(slot);
  block->shadow().watch(slot.shared_window, window, settings_.poison ? poison_byte : 0);
  // From the start: for the async-proxy check, and in a cluster of several
  // blocks for the peers that read the block's stores through mapa.
  if (cluster.uses_async_proxy() || cluster.block_count() > 1) block->start_looking();
  exchange_running_block(block);
}

// The block of `slot` has returned from every thread.
void GridRun::retire(Slot& slot) {
  settle_views();
  ClusterRun* cluster = slot.cluster;
  slot.guard.release();
  const std::string stored = unbacked_store_fault(slot);
  if (!stored.empty()) {
    finish(slot.block->block_name() + ": " + stored);
    return;
  }
  const std::string fault = cluster->exit_block(slot.rank);
  if (!fault.empty()) {
    finish(fault);
    return;
  }
  exchange_running_block(nullptr);
  slot.block = nullptr;
  slot.cluster = nullptr;
  if (cluster->all_exited()) {
    if (cluster->index() < clusters_.size() && clusters_[cluster->index()] == kRunning) {
      clusters_[cluster->index()] = kSealed;
    }
    resident_.remove_if([cluster](const std::unique_ptr<ClusterRun>& c) { return c.get() == cluster; });
  }
  dispatch(&slot);
  if (resident_.empty() && next_cluster_ == cluster_count_) finish({});
}

// After the launch ended: the block still resident here unwinds on the host
// thread it ran on, one block at a time.
void GridRun::tear_down(Slot& slot) {
  slot.guard.release();
  if (slot.block != nullptr && slot.cluster != nullptr) slot.cluster->destroy_block(slot.rank);
  slot.block = nullptr;
  exchange_running_block(nullptr);
  execution_state() = ExecutionState{};
}

void GridRun::poison_shared_window(unsigned index) {
  const Slot& slot = *slots_[index];
  std::memset(slot.shared_window, poison_byte, shared_layout_.bytes());
}

std::string GridRun::guard_hit_fault(uintptr_t address) const {
  const auto* at = reinterpret_cast<const unsigned char*>(address);
  const Slot* owner = slot_holding(at);
  if (owner == nullptr || owner->shared_window == nullptr) {
    return "a plain access past the end of a block's shared memory allocation";
  }
  const std::string whose = owner->block == nullptr ? "a block's" : owner->block->block_name() + "'s";
  return "a plain access at window offset " + std::to_string(at - owner->shared_window) + " of " + whose +
         " shared memory, past the end of its allocation (" + std::to_string(shared_layout_.bytes()) + " bytes)";
}

std::string GridRun::unbacked_store_fault(const Slot& slot) const {
  for (const WindowRange& range : unbacked_ranges(shared_layout_)) {
    for (size_t offset = range.first; offset < range.end; ++offset) {
      if (slot.shared_window[offset] == poison_byte) continue;
      const SharedRegion region = shared_region_at(shared_layout_, static_claimed_, offset);
      return "a plain store at window offset " + std::to_string(offset) +
             (offset >= shared_layout_.bytes() ? " past " : " into ") + region.name + " (" + region.size + ")";
    }
  }
  return {};
}

}  // namespace hostgpu::detail
