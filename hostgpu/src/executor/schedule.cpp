// The one queue that the threads of every resident block share: who runs
// next (in the order the schedule says, warps running ahead, waiters hurried
// to the front), threads that only fail polls, held-back blocks started, and
// what a stall or a deadlock is reported as.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "tensor_core/tensor_memory.h"

namespace hostgpu::detail {

bool GridRun::stale(const Entry& entry) const {
  const Slot& slot = *slots_[entry.slot];
  return slot.block != nullptr && slot.block->poll_epoch(entry.thread) == epoch_;
}

void GridRun::push(const Entry& entry, bool front) {
  if (stale(entry)) ++stale_queued_;
  if (front) {
    queue_.push_front(entry);
  } else {
    queue_.push_back(entry);
  }
}

void GridRun::note_change() {
  ++epoch_;
  stale_queued_ = 0;
  turns_since_change_ = 0;
}

void GridRun::push_ahead(unsigned slot, const std::vector<unsigned>& threads) {
  for (auto t = threads.rbegin(); t != threads.rend(); ++t) push(Entry{slot, *t}, true);
}

void GridRun::make_runnable(unsigned slot, std::vector<unsigned> threads) {
  note_change();
  switch (settings_.schedule) {
    case ScheduleKind::ordered: std::sort(threads.begin(), threads.end()); break;
    case ScheduleKind::reverse: std::sort(threads.rbegin(), threads.rend()); break;
    case ScheduleKind::shuffle: std::shuffle(threads.begin(), threads.end(), random_); break;
  }
  if (settings_.run_ahead && !threads.empty()) {
    const unsigned first_warp = threads.front() / 32;
    if (std::all_of(threads.begin(), threads.end(), [first_warp](unsigned t) { return t / 32 == first_warp; })) {
      // A warp released from its own collective (a shuffle, ldmatrix,
      // mma.sync, __syncwarp) goes on at once, ahead of the warps it is not
      // waiting for, until it waits for them: a warp that relies on others
      // keeping pace with it then finds them behind.
      push_ahead(slot, threads);
      return;
    }
    if (!chance(4)) {
      // Most of the time one warp of the released threads runs ahead: to
      // the front of the queue. The block's warps take the lead in turn, so
      // that of two warps racing each goes first within a few releases.
      std::vector<unsigned> warps;
      for (unsigned t : threads) warps.push_back(t / 32);
      std::sort(warps.begin(), warps.end());
      warps.erase(std::unique(warps.begin(), warps.end()), warps.end());
      Slot& owner = *slots_[slot];
      const unsigned warp = warps[(owner.first_lead + owner.leads++) % warps.size()];
      std::vector<unsigned> ahead;
      std::vector<unsigned> rest;
      for (unsigned t : threads) (t / 32 == warp ? ahead : rest).push_back(t);
      push_ahead(slot, ahead);
      threads = std::move(rest);
    }
  }
  for (unsigned thread : threads) push(Entry{slot, thread}, false);
}

void GridRun::requeue_poller(unsigned slot, unsigned thread) { push(Entry{slot, thread}, false); }

void GridRun::hurry_waiters(const void* barrier) {
  if (!settings_.yields || settings_.schedule != ScheduleKind::shuffle) return;
  std::vector<Entry> waiting;
  for (const Entry& entry : queue_) {
    const BlockRun* block = slots_[entry.slot]->block;
    if (block != nullptr && block->polled_barrier(entry.thread) == barrier) waiting.push_back(entry);
  }
  if (waiting.empty()) return;
  // All of them, or half the time a random, non-empty part (the others stay
  // where they are): the completing thread's next accesses then come after
  // some waiters' reads, and sometimes before others'.
  std::shuffle(waiting.begin(), waiting.end(), random_);
  if (chance(2)) waiting.resize(1 + random_() % waiting.size());
  for (const Entry& entry : waiting) {
    const auto at = std::find_if(queue_.begin(), queue_.end(), [&entry](const Entry& e) {
      return e.slot == entry.slot && e.thread == entry.thread;
    });
    if (at != queue_.end()) queue_.erase(at);
  }
  for (auto e = waiting.rbegin(); e != waiting.rend(); ++e) queue_.push_front(*e);
}

void GridRun::requeue_yield(unsigned slot, unsigned thread, YieldTo where) {
  if (where == YieldTo::back || settings_.schedule != ScheduleKind::shuffle) {
    push(Entry{slot, thread}, false);
    return;
  }
  const Entry entry{slot, thread};
  if (stale(entry)) ++stale_queued_;
  queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(random_() % (queue_.size() + 1)), entry);
}

int GridRun::pick() {
  for (;;) {
    if (finished_) return -1;
    if (!queue_.empty() && stale_queued_ < queue_.size()) {
      // Now and then an arrival lands, or a held-back block starts, early.
      if (!posted_.empty() && chance(32) && deliver_one(true)) continue;
      if (settings_.stagger && chance(64) && start_delayed_block(true)) continue;
      if (settings_.stagger && start_delayed_block_of_stuck_cluster()) continue;
      return static_cast<int>(queue_.front().slot);
    }
    // Nothing in the queue can move on its own.
    if (start_delayed_block()) continue;
    if (deliver_one(false)) continue;
    finish(queue_.empty() ? describe_deadlock() : describe_stall());
    return -1;
  }
}

bool GridRun::start_delayed_block(bool early) {
  for (auto& cluster : resident_) {
    if (cluster->start_delayed_block(early)) return true;
  }
  return false;
}

// A cluster whose started blocks can do nothing more on their own (none of
// their threads queued but ones polling a wait) starts a block it held back,
// whatever the other clusters do.
bool GridRun::start_delayed_block_of_stuck_cluster() {
  for (auto& cluster : resident_) {
    if (!cluster->has_delayed_block()) continue;
    const ClusterRun* c = cluster.get();
    const bool moving = std::any_of(queue_.begin(), queue_.end(), [this, c](const Entry& entry) {
      const Slot& slot = *slots_[entry.slot];
      return slot.cluster == c && (slot.block == nullptr || !slot.block->polling(entry.thread));
    });
    if (!moving && cluster->start_delayed_block()) return true;
  }
  return false;
}

std::string GridRun::describe_stall() const {
  const Entry* chosen = nullptr;
  for (const Entry& entry : queue_) {
    const BlockRun& block = *slots_[entry.slot]->block;
    if (chosen == nullptr || block.waits_for(entry.thread) != nullptr) chosen = &entry;
    if (block.waits_for(entry.thread) != nullptr) break;
  }
  const BlockRun& block = *slots_[chosen->slot]->block;
  const std::string what = tensor_memory_wait_report(*const_cast<GridRun*>(this), block, chosen->thread);
  if (!what.empty()) return thread_label(block, chosen->thread) + ": " + what;
  const char* waits = block.waits_for(chosen->thread);
  return thread_label(block, chosen->thread) + ": waits for " + (waits ? waits : "a barrier phase") +
         " that no thread can complete any more";
}

std::string GridRun::describe_deadlock() const {
  for (const auto& slot : slots_) {
    if (slot->block != nullptr && !slot->block->finished()) {
      return slot->block->block_name() + ": " + slot->block->describe_deadlock();
    }
  }
  return "no block can run and none has finished";
}

}  // namespace hostgpu::detail
