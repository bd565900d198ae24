#include "executor/grid_run.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "executor/block.h"
#include "executor/cluster.h"
#include "executor/execution_state.h"
#include "memory/read_view.h"
#include "memory/thread_storage.h"

namespace hostgpu::detail {
namespace {

// Turns without a change after which spinning threads are taken to be stuck
// (a lock no one releases, a flag no one sets).
constexpr uint64_t kLivelockTurns = uint64_t{1} << 22;

}  // namespace

std::string thread_label(const BlockRun& block, unsigned thread) {
  return block.block_name() + ", " + block.thread_name(thread);
}

GridRun::GridRun(const GridLaunch& launch, const std::function<void()>& body, const ExecutionSettings& settings,
                 FiberStackPool& stacks)
    : launch_(launch),
      shared_layout_(::hostgpu::detail::shared_layout(launch.compute_capability,
                                                      static_cast<size_t>(launch.static_shared_bytes),
                                                      launch.dynamic_shared_bytes)),
      body_(body),
      settings_(settings),
      stacks_(stacks) {
  std::seed_seq sequence{static_cast<uint32_t>(settings.seed), static_cast<uint32_t>(settings.seed >> 32)};
  random_.seed(sequence);
  const dim3 c = launch.cluster;
  cluster_blocks_ = c.x * c.y * c.z;
  cluster_count_ = uint64_t{launch.grid.x / c.x} * (launch.grid.y / c.y) * (launch.grid.z / c.z);
  // A byte a cluster each for the race checker (no grid of the kernels
  // comes near the bound; past it no cluster counts as sealed).
  if (cluster_count_ <= (uint64_t{1} << 28)) clusters_.assign(cluster_count_, kRunning);
  if (settings.resident) {
    // Lone blocks interleave two at a time: more adds host-thread hand-offs
    // to every block of the large grids, and no tensor memory to share.
    const unsigned most = cluster_blocks_ == 1 ? kMaxResidentLoneBlocks : kMaxResidentClusters;
    const unsigned admitted = launch.blocks_per_sm == 0 ? most : launch.blocks_per_sm;
    per_sm_ = std::max(1u, std::min(admitted, most));
    if (per_sm_ > cluster_count_) per_sm_ = static_cast<unsigned>(cluster_count_);
  }
  plan_slots();
  plain_accesses_ = std::make_unique<PlainAccesses>(*this);
  tensor_memory_.resize(cluster_blocks_);
}

GridRun::~GridRun() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    for (auto& slot : slots_) slot->turn.notify_all();
  }
  for (auto& slot : slots_) {
    if (slot->host.joinable()) slot->host.join();
  }
}

void GridRun::plan_slots() {
  // SM s holds rank s of every resident cluster.
  const size_t count = size_t{cluster_blocks_} * per_sm_;
  for (size_t i = 0; i < count; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->index = static_cast<unsigned>(i);
    slot->sm = static_cast<unsigned>(i / per_sm_);
    slots_.push_back(std::move(slot));
  }
  // A lone kind block runs on the launching host thread; everything else on
  // host threads of the launch's own, whose storage can be poisoned.
  slots_[0]->calling_thread = count == 1 && !settings_.poison;
}

bool GridRun::chance(unsigned one_in) { return one_in <= 1 || random_() % one_in == 0; }

Slot* GridRun::free_slot(unsigned sm, Slot* preferred) {
  // A block just retired: its host thread, which holds the turn, sets the
  // next one up without handing the turn on.
  if (preferred != nullptr && preferred->sm == sm && preferred->cluster == nullptr) return preferred;
  std::vector<Slot*> free;
  for (unsigned p = 0; p < per_sm_; ++p) {
    Slot& slot = *slots_[sm * per_sm_ + p];
    if (slot.cluster == nullptr) free.push_back(&slot);
  }
  if (free.empty()) return nullptr;
  if (free.size() > 1 && settings_.schedule == ScheduleKind::shuffle) return free[random_() % free.size()];
  return free.front();
}

// Places the next clusters of the grid while every SM has a free slot.
void GridRun::dispatch(Slot* preferred) {
  const dim3 c = launch_.cluster;
  const uint64_t across = launch_.grid.x / c.x;
  const uint64_t down = launch_.grid.y / c.y;
  while (next_cluster_ < cluster_count_) {
    // Past its first lone blocks a large grid runs one block at a time on
    // one host thread: interleaving every block of it would hand the turn
    // between host threads for each, for little more than its first ones show.
    if (cluster_blocks_ == 1 && next_cluster_ >= kInterleavedLoneBlocks && !resident_.empty()) return;
    std::vector<Slot*> chosen;
    for (unsigned sm = 0; sm < cluster_blocks_; ++sm) {
      Slot* slot = free_slot(sm, preferred);
      if (slot == nullptr) return;
      chosen.push_back(slot);
    }
    const uint64_t i = next_cluster_++;
    const uint3 first{static_cast<unsigned>(i % across) * c.x, static_cast<unsigned>((i / across) % down) * c.y,
                      static_cast<unsigned>(i / (across * down)) * c.z};
    resident_.push_back(std::make_unique<ClusterRun>(*this, static_cast<uint32_t>(i), first));
    ClusterRun* cluster = resident_.back().get();
    for (unsigned rank = 0; rank < cluster_blocks_; ++rank) {
      Slot& slot = *chosen[rank];
      cluster->place(rank, slot.index);
      slot.cluster = cluster;
      slot.rank = rank;
      slot.needs_set_up = true;
      if (!slot.calling_thread && !slot.thread_started) start_host_thread(slot);
    }
  }
}

void GridRun::start_host_thread(Slot& slot) {
  try {
    slot.host = std::thread([this, &slot] { host_thread(slot); });
    slot.thread_started = true;
  } catch (const std::exception& error) {
    finish(std::string("start a host thread for a block: ") + error.what());
  }
}

bool GridRun::run(std::string* fault) {
  std::unique_lock<std::mutex> lock(mutex_);
  dispatch();
  if (!finished_) {
    if (slots_[0]->calling_thread) {
      turn_ = 0;
      take_turns(*slots_[0], lock);
      tear_down(*slots_[0]);
    } else {
      // The first slot given a block sets it up first.
      for (const auto& slot : slots_) {
        if (slot->needs_set_up) {
          pass_turn(slot->index);
          break;
        }
      }
      done_.wait(lock, [this] { return finished_; });
    }
  }
  lock.unlock();
  for (auto& slot : slots_) {
    if (slot->host.joinable()) slot->host.join();
  }
  resident_.clear();
  if (fault_.empty()) return true;
  *fault = fault_;
  return false;
}

void GridRun::host_thread(Slot& slot) {
  clear_stale_shadow();
  std::unique_lock<std::mutex> lock(mutex_);
  take_turns(slot, lock);
  tear_down(slot);
}

// A block's threads keep a view of its shared memory between them
// (memory/read_view.h): whatever else runs finds the real bytes.
void GridRun::settle_views() {
  for (auto& slot : slots_) {
    if (slot->block != nullptr && !slot->block->hidden().empty()) reveal(*slot->block);
  }
}

void GridRun::pass_turn(unsigned to) {
  settle_views();
  turn_ = static_cast<int>(to);
  slots_[to]->turn.notify_one();
}

void GridRun::take_turns(Slot& slot, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    slot.turn.wait(lock, [this, &slot] { return finished_ || turn_ == static_cast<int>(slot.index); });
    if (finished_) return;
    for (;;) {
      if (finished_) return;
      if (slot.needs_set_up) {
        set_up(slot);
        continue;
      }
      int waiting = -1;
      for (const auto& other : slots_) {
        if (other->needs_set_up) {
          waiting = static_cast<int>(other->index);
          break;
        }
      }
      if (waiting >= 0) {
        pass_turn(static_cast<unsigned>(waiting));
        break;
      }
      const int next = pick();
      if (next < 0) return;
      if (next != static_cast<int>(slot.index)) {
        pass_turn(static_cast<unsigned>(next));
        break;
      }
      const Entry entry = queue_.front();
      queue_.pop_front();
      if (stale(entry)) --stale_queued_;
      BlockRun& block = *slot.block;
      try {
        block.resume(entry.thread);
      } catch (const std::exception& error) {
        finish(block.block_name() + ": " + error.what());
        return;
      }
      if (!block.fault().empty()) {
        finish(block.fault());
        return;
      }
      if (const uintptr_t hit = take_guard_hit()) {
        finish(thread_label(block, entry.thread) + ": " + guard_hit_fault(hit));
        return;
      }
      if (++turns_since_change_ > kLivelockTurns) {
        finish(thread_label(block, entry.thread) + ": " + std::to_string(kLivelockTurns) +
               " turns without any thread changing a barrier, an atomic or tensor memory (a spin that never ends)");
        return;
      }
      if (block.finished()) retire(slot);
    }
  }
}

bool GridRun::claim_static_shared(size_t bytes) {
  if (static_claimed_ == 0) static_claimed_ = bytes;
  return bytes == static_claimed_;
}

const Slot* GridRun::slot_holding(const void* address) const {
  const auto* at = static_cast<const unsigned char*>(address);
  for (const auto& slot : slots_) {
    if (slot->shared_buffer != nullptr && at >= slot->shared_buffer &&
        at < slot->shared_buffer + host_thread_shared_buffer_bytes()) {
      return slot.get();
    }
  }
  return nullptr;
}

void GridRun::finish(const std::string& fault) {
  settle_views();
  if (fault_.empty() && !fault.empty()) fault_ = fault;
  finished_ = true;
  for (auto& slot : slots_) slot->turn.notify_all();
  done_.notify_all();
}

SmTensorMemory& GridRun::sm_tensor_memory(unsigned sm) {
  SmTensorMemory& sm_memory = tensor_memory_[sm];
  if (!sm_memory.memory) {
    sm_memory.memory = std::make_unique<TensorMemory>();
    // Undefined until written: a pattern, so that reading first shows.
    std::memset(sm_memory.memory->cells, 0xa5, sizeof(sm_memory.memory->cells));
  }
  return sm_memory;
}

void GridRun::note_device_release(uint32_t cluster) {
  if (cluster < clusters_.size()) clusters_[cluster] = kReleased;
}

}  // namespace hostgpu::detail
