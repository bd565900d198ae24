#include "executor/block.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "executor/cluster.h"
#include "executor/grid_run.h"
#include "hostgpu/device_coordinates.h"
#include "memory/plain_access.h"

namespace hostgpu::detail {
namespace {

thread_local BlockRun* current_block = nullptr;

std::string triple(uint3 v) {
  return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

// Makes the block the running one for as long as it runs or unwinds.
class RunningBlockScope {
 public:
  explicit RunningBlockScope(BlockRun* block) : previous_(std::exchange(current_block, block)) {}
  ~RunningBlockScope() { current_block = previous_; }

 private:
  BlockRun* previous_;
};

}  // namespace

BlockRun& require_running_block(const char* what) {
  if (current_block == nullptr) throw std::logic_error(std::string(what) + " called outside a kernel");
  return *current_block;
}

BlockRun* running_block() { return current_block; }

void running_block_storage(std::vector<std::pair<const void*, size_t>>* objects) {
  objects->emplace_back(&current_block, sizeof(current_block));
}

BlockRun* exchange_running_block(BlockRun* block) { return std::exchange(current_block, block); }

BlockRun::BlockRun(ClusterRun& cluster, unsigned rank, unsigned slot, uint3 block_idx, uint3 block_dim,
                   const std::function<void()>& body, FiberStackPool& stacks)
    : cluster_(cluster),
      rank_(rank),
      slot_(slot),
      block_idx_(block_idx),
      block_dim_(block_dim),
      thread_count_(block_dim.x * block_dim.y * block_dim.z),
      body_(body),
      stacks_(stacks),
      threads_(thread_count_),
      warp_arrived_((thread_count_ + 31) / 32, 0u),
      warp_generation_((thread_count_ + 31) / 32, 0u) {}

BlockRun::~BlockRun() {
  // Unwinds the stacks of threads still suspended after a fault.
  RunningBlockScope scope(this);
  for (Thread& thread : threads_) thread.fiber = boost::context::fiber();
}

void BlockRun::resume(unsigned index) {
  Thread& thread = threads_[index];
  running_ = index;
  threadIdx = uint3{index % block_dim_.x, (index / block_dim_.x) % block_dim_.y,
                                 index / (block_dim_.x * block_dim_.y)};
  if (thread.state == State::not_started) {
    thread.state = State::runnable;
    thread.fiber = boost::context::fiber(std::allocator_arg, PooledFiberStack{&stacks_, &thread.stack_top},
                                         [this, index](boost::context::fiber&& scheduler) {
                                           return thread_main(index, std::move(scheduler));
                                         });
  }
  in_fiber_ = true;
  {
    const CheckedStretch checked(*this, index);
    thread.fiber = std::move(thread.fiber).resume();
  }
  in_fiber_ = false;
}

boost::context::fiber BlockRun::thread_main(unsigned index, boost::context::fiber&& scheduler) {
  scheduler_ = std::move(scheduler);
  view_depth_ = 0;
  try {
    hide_unordered(*this);
    body_();
    RealBytes real(this);
    threads_[index].async_copies.complete_all();
    // And the arrivals that announce copies land with them.
    cluster_.grid().land_at_return(*this, index);
  } catch (const boost::context::detail::forced_unwind&) {
    throw;  // the block is being torn down after a fault
  } catch (const KernelFault&) {
  } catch (const std::exception& error) {
    if (fault_.empty()) fault_ = block_name() + ", " + thread_name(index) + ": exception in kernel: " + error.what();
  } catch (...) {
    if (fault_.empty()) fault_ = block_name() + ", " + thread_name(index) + ": exception in kernel";
  }
  // Nothing stays hidden once the thread has returned.
  ++view_depth_;
  reveal(*this);
  if (shadow_.active()) {
    try {
      look_at_stores();
    } catch (const KernelFault&) {
    }
  }
  threads_[index].state = State::returned;
  ++returned_;
  cluster_.note_change();
  if (fault_.empty()) cluster_.thread_exited(rank_, index);
  if (fault_.empty()) {
    try {
      complete_after_return(index / 32);
    } catch (const KernelFault&) {
    }
  }
  return std::move(scheduler_);
}

void BlockRun::suspend() {
  // The view stays for the block's next thread if it is that one's too
  // (anything else restores the real bytes first: GridRun::settle_views).
  const unsigned depth = std::exchange(view_depth_, 1);
  if (shadow_.active()) look_at_stores();
  scheduler_ = std::move(scheduler_).resume();
  view_depth_ = depth;
  hide_unordered(*this);
}

void BlockRun::release(std::vector<unsigned> threads) {
  for (unsigned index : threads) threads_[index].state = State::runnable;
  cluster_.make_runnable(rank_, std::move(threads));
}

void BlockRun::poll_yield(const char* what) {
  if (!in_fiber_) fail(std::string("a wait (") + (what ? what : "a barrier phase") + ") in work that lands with an arrival");
  Thread& me = threads_[running_];
  // A test may fail once and the thread go on; a second failure with nothing
  // changed in between is a wait.
  const uint64_t epoch = cluster_.grid().change_epoch();
  if (me.first_poll_epoch == epoch) me.poll_epoch = epoch;
  me.first_poll_epoch = epoch;
  me.waits_for = what;
  cluster_.requeue_poller(rank_, running_);
  suspend();
  threads_[running_].looked_at_poll = true;
}

void BlockRun::poll_satisfied() {
  Thread& me = threads_[running_];
  me.first_poll_epoch = kNoPoll;
  me.poll_epoch = kNoPoll;
  me.waits_for = nullptr;
  me.polled_barrier = nullptr;
  me.looked_at_poll = false;
}

void BlockRun::yield(YieldTo where) {
  if (!in_fiber_) return;
  cluster_.requeue_yield(rank_, running_, where);
  suspend();
}

unsigned long long BlockRun::cluster_phases_waited() const {
  unsigned long long most = 0;
  for (const Thread& thread : threads_) most = std::max(most, thread.cluster_waited);
  return most;
}

const BarrierRecord* BlockRun::barrier_record(const void* barrier) const {
  const auto found = barriers_.find(barrier);
  return found == barriers_.end() ? nullptr : &found->second;
}

void BlockRun::fence_barrier_inits(unsigned thread) {
  for (auto& [barrier, record] : barriers_) {
    if (record.init_thread == thread) record.async_visible = true;
  }
}

void BlockRun::signal_sync(const char* how) {
  const char* held = threads_[running_].unfenced;
  if (held != nullptr) {
    fail(std::string(held) + " then " + how + " with no tcgen05.fence::before_thread_sync between them");
  }
}

void* BlockRun::state(const void* key, size_t bytes) {
  std::vector<unsigned char>& storage = states_[key];
  if (storage.empty()) storage.assign(bytes, 0);
  if (storage.size() != bytes) fail("block state asked for with two different sizes");
  return storage.data();
}

void BlockRun::fail(const std::string& reason) {
  record_fault(reason);
  throw KernelFault{};
}

void BlockRun::record_fault(const std::string& reason) {
  if (fault_.empty()) fault_ = block_name() + ", " + thread_name(running_) + ": " + reason;
}

std::string BlockRun::thread_name(unsigned index) const {
  return "thread " + triple(uint3{index % block_dim_.x, (index / block_dim_.x) % block_dim_.y,
                                  index / (block_dim_.x * block_dim_.y)});
}

std::string BlockRun::block_name() const { return "block " + triple(block_idx_); }

void trap() { require_running_block("__trap()").fail("__trap() called"); }

void fault(const std::string& reason) { require_running_block(reason.c_str()).fail(reason); }

}  // namespace hostgpu::detail
