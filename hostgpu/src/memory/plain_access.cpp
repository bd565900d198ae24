#include "memory/plain_access.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/execution_state.h"
#include "executor/fiber_stack.h"
#include "executor/grid_run.h"
#include "hostgpu/plain_access.h"
#include "memory/shared_layout.h"
#include "ordering/happens_before.h"

namespace hostgpu::detail {
namespace {

// The running fiber's PlainAccesses::Running, or kNotRunning. Not zero, so
// that it lies in the initialised thread-local storage, which poisoning spares.
constexpr uintptr_t kNotRunning = 1;
thread_local uintptr_t running_stretch = kNotRunning;

PlainAccesses::Running* running() {
  const uintptr_t stretch = running_stretch;
  return stretch == kNotRunning ? nullptr : reinterpret_cast<PlainAccesses::Running*>(stretch);
}

std::string hex(uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string whose(const Slot& slot) { return slot.block != nullptr ? slot.block->block_name() + "'s" : "a block's"; }

}  // namespace

struct PlainAccesses::Places {
  static std::string storage(const void* context, uintptr_t address) {
    const Storage& s = *static_cast<const Storage*>(context);
    const Slot& slot = *s.slot;
    const auto buffer = reinterpret_cast<uintptr_t>(slot.shared_buffer);
    if (address - buffer >= host_thread_shared_buffer_bytes()) {
      return "a static __shared__ variable of " + (slot.block != nullptr ? slot.block->block_name() : "a block") +
             " (offset " + hex(address - slot.tls_low) + " of its host thread's storage)";
    }
    const auto window = reinterpret_cast<uintptr_t>(slot.shared_window);
    const std::string memory = whose(slot) + " shared memory";
    if (address < window) {
      return "window offset -" + std::to_string(window - address) + " of " + memory + ", before its start";
    }
    const size_t offset = address - window;
    const GridRun& grid = *s.grid;
    const SharedLayout& layout = grid.shared_layout();
    const std::string at = "window offset " + std::to_string(offset) + " of " + memory;
    if (offset >= layout.bytes()) {
      return at + ", past the end of its allocation (" + std::to_string(layout.bytes()) + " bytes)";
    }
    const SharedRegion region = shared_region_at(layout, grid.static_claimed(), offset);
    return at + " (" + region.name + ", its byte " + std::to_string(offset - region.first) + ")";
  }
  static std::string global(const void* context, uintptr_t address) {
    const GlobalRange& g = *static_cast<const GlobalRange*>(context);
    return "byte " + std::to_string(address - g.base) + " of the device allocation at " + hex(g.base) + " (" +
           std::to_string(g.bytes) + " bytes)";
  }
};

PlainAccesses::PlainAccesses(GridRun& grid)
    : grid_(grid), storage_(grid.slot_count()), running_(grid.slot_count()) {
  if (grid.settings().race_check) checker_ = std::make_unique<RaceChecker>(grid);
  for (const MemoryRange& range : grid.launch().device_memory) {
    if (range.bytes == 0) continue;
    GlobalRange g;
    g.base = reinterpret_cast<uintptr_t>(range.base);
    g.bytes = range.bytes;
    global_.push_back(std::move(g));
  }
  std::sort(global_.begin(), global_.end(), [](const GlobalRange& x, const GlobalRange& y) { return x.base < y.base; });
  for (GlobalRange& g : global_) g.place = AccessPlace{&Places::global, &g};
}

PlainAccesses::~PlainAccesses() = default;

void PlainAccesses::block_placed(Slot& slot) {
  Storage& s = storage_[slot.index];
  const size_t bytes = slot.tls_high - slot.tls_low;
  if (!s.shadow || s.shadow->base() != slot.tls_low || s.shadow->bytes() != bytes) {
    s.shadow = std::make_unique<ShadowRange>(slot.tls_low, bytes);
  } else if (checker_) {
    checker_->forget(*s.shadow);
  } else {
    s.shadow->clear();
  }
  s.grid = &grid_;
  s.slot = &slot;
  s.place = AccessPlace{&Places::storage, &s};
  Running& r = running_[slot.index];
  r.accesses = this;
  r.slot = slot.index;
  r.storage_low = slot.tls_low;
  r.storage_bytes = bytes;
  r.block = slot.block;
  r.cluster = slot.block->cluster().index();
  if (checker_) track_cluster_order(*slot.block);
}

PlainAccesses::Storage* PlainAccesses::storage_holding(uintptr_t address, const Running& r) {
  if (address - r.storage_low < r.storage_bytes) return &storage_[r.slot];
  ClusterRun& cluster = r.block->cluster();
  if (cluster.block_count() == 1) return nullptr;
  for (unsigned rank = 0; rank < cluster.block_count(); ++rank) {
    Storage& s = storage_[cluster.slot_of(rank)];
    if (s.shadow && s.shadow->holds(address)) return &s;
  }
  return nullptr;
}

PlainAccesses::GlobalRange* PlainAccesses::global_holding(uintptr_t address) {
  if (last_global_ != nullptr && address - last_global_->base < last_global_->bytes) return last_global_;
  if (address - gap_low_ < gap_bytes_) return nullptr;
  const auto after = std::upper_bound(global_.begin(), global_.end(), address,
                                      [](uintptr_t a, const GlobalRange& g) { return a < g.base; });
  const auto missed = [&](uintptr_t low) {
    gap_low_ = low;
    gap_bytes_ = (after == global_.end() ? UINTPTR_MAX : after->base) - low;
    return nullptr;
  };
  if (after == global_.begin()) return missed(0);
  GlobalRange& g = *std::prev(after);
  if (address - g.base >= g.bytes) return missed(g.base + g.bytes);
  if (!g.shadow) g.shadow = std::make_unique<ShadowRange>(g.base, g.bytes);
  last_global_ = &g;
  return &g;
}

ShadowRange* PlainAccesses::shadow_of(uintptr_t address, const Running& r, const AccessPlace** place) {
  if (Storage* s = storage_holding(address, r)) {
    *place = &s->place;
    return s->shadow.get();
  }
  if (GlobalRange* g = global_holding(address)) {
    *place = &g->place;
    return g->shadow.get();
  }
  return nullptr;
}

bool PlainAccesses::check_bounds(const Storage& storage, uintptr_t address, size_t bytes, bool store,
                                 const char* site) {
  const Slot& slot = *storage.slot;
  const auto buffer = reinterpret_cast<uintptr_t>(slot.shared_buffer);
  if (address + bytes <= buffer || address >= buffer + host_thread_shared_buffer_bytes()) return true;
  const SharedLayout& layout = grid_.shared_layout();
  const auto window = reinterpret_cast<uintptr_t>(slot.shared_window);
  if (address >= window + layout.reserved && address + bytes <= window + layout.bytes()) return true;
  BlockRun& running_block = *running()->block;
  if (!running_block.fault().empty()) return false;  // the first fault stands
  // Named by where it starts, or by the end of the allocation it runs past.
  const bool runs_past = address >= window + layout.reserved && address < window + layout.bytes();
  std::string text = std::string("a plain ") + (store ? "store" : "load") + " of " + std::to_string(bytes) + " byte" +
                     (bytes == 1 ? "" : "s") + " at " +
                     Places::storage(&storage, runs_past ? window + layout.bytes() : address);
  if (site != nullptr && *site != '\0') text += ", at " + std::string(site);
  running_block.record_fault(text);
  return false;
}

void PlainAccesses::check(const Running& r, uintptr_t address, size_t bytes, bool store, const char* site) {
  if (Storage* s = storage_holding(address, r)) {
    if (!check_bounds(*s, address, bytes, store, site) || !checker_) return;
    checker_->access(*s->shadow, s->place, address, bytes, store, site);
    return;
  }
  if (!checker_ || global_.empty()) return;
  if (GlobalRange* g = global_holding(address)) checker_->access(*g->shadow, g->place, address, bytes, store, site);
}

void PlainAccesses::copy_issued(uintptr_t address, size_t bytes, AccessKind kind, const char* what,
                                const OrderStamp* completion) {
  const Running* r = running();
  if (r == nullptr || r->accesses != this || !checker_) return;
  const AccessPlace* place = nullptr;
  if (ShadowRange* shadow = shadow_of(address, *r, &place)) {
    checker_->copy_issued(*shadow, *place, address, bytes, kind, what, completion);
  }
}

void PlainAccesses::copy_landed(uintptr_t address, size_t bytes, const char* what) {
  const Running* r = running();
  if (r == nullptr || r->accesses != this || !checker_) return;
  const AccessPlace* place = nullptr;
  if (ShadowRange* shadow = shadow_of(address, *r, &place)) checker_->copy_landed(*shadow, address, bytes, what);
}

void PlainAccesses::copy_counted(uintptr_t address, size_t bytes, const char* what, OrderStamp completion) {
  const Running* r = running();
  if (r == nullptr || r->accesses != this || !checker_) return;
  const AccessPlace* place = nullptr;
  if (ShadowRange* shadow = shadow_of(address, *r, &place)) {
    checker_->copy_counted(*shadow, address, bytes, what, completion);
  }
}

CheckedStretch::CheckedStretch(BlockRun& block, unsigned thread) : previous_(running_stretch) {
  PlainAccesses& accesses = block.cluster().grid().plain_accesses();
  PlainAccesses::Running& r = accesses.running_[block.slot()];
  const uintptr_t top = block.stack_top(thread);
  r.stack_low = top - fiber_stack_bytes;
  r.stack_bytes = top == 0 ? 0 : fiber_stack_bytes;
  r.thread = thread;
  if (accesses.checker_) {
    HappensBefore* order = cluster_order(block.cluster());
    accesses.checker_->resume(CheckedThread{&block, thread, r.cluster, order->id(block.rank(), thread), order});
  }
  running_stretch = reinterpret_cast<uintptr_t>(&r);
}

CheckedStretch::~CheckedStretch() { running_stretch = previous_; }

void note_copy_landed(const void* destination, size_t bytes) {
  if (PlainAccesses::Running* r = running()) {
    r->accesses->copy_landed(reinterpret_cast<uintptr_t>(destination), bytes, "a cp.async");
  }
}

}  // namespace hostgpu::detail

using hostgpu::detail::PlainAccesses;

extern "C" {

void hostgpu_plain_load(const void* address, unsigned long bytes, const void* site) {
  PlainAccesses::Running* r = hostgpu::detail::running();
  if (r == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at - r->stack_low < r->stack_bytes) return;  // the thread's own stack
  r->accesses->check(*r, at, bytes, false, static_cast<const char*>(site));
}

void hostgpu_plain_store(const void* address, unsigned long bytes, const void* site) {
  PlainAccesses::Running* r = hostgpu::detail::running();
  if (r == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at - r->stack_low < r->stack_bytes) return;
  r->accesses->check(*r, at, bytes, true, static_cast<const char*>(site));
}

}  // extern "C"
