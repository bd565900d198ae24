// Warp-group MMAs in flight (hostgpu/wgmma.h), kept with each block: per
// thread its accumulator arrays and groups, per warp the operand bytes its
// MMAs read and the warp-group instructions it issued, which the four warps
// of a warp group issue alike. A warp's operand bytes may be written only by
// a thread ordered after the wgmma.wait_group of a lane of the warp that
// retired their group (tensor_core/operand_watch.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/block.h"
#include "executor/cluster.h"
#include "hostgpu/device_cluster.h"
#include "hostgpu/device_sync.h"
#include "hostgpu/wgmma.h"
#include "ordering/happens_before.h"
#include "tensor_core/operand_watch.h"

namespace hostgpu::wgmma {
namespace {

constexpr uint32_t kPoisonWord = 0xA5A5A5A5u;

struct Accumulator {
  uint32_t* registers = nullptr;
  std::vector<uint32_t> written;          // what the stand-in last left in them
  unsigned long long fences_at_write = 0;  // the thread's fences when it did
  bool accessed = false;                  // by the kernel since the stand-in wrote them
  unsigned long long fences_at_access = 0;  // the thread's fences at the last such access
  bool in_flight = false;
  uint64_t group = 0;                      // of the last MMA on them
  std::vector<uint32_t> product;           // theirs once the MMAs in flight retire
};

struct ThreadState {
  unsigned long long fences = 0;
  uint64_t open_group = 0;
  std::vector<Accumulator> accumulators;
  size_t group_ops = 0;  // warp-group instructions it issued
};

// A warp-group instruction as its warp issued it.
struct GroupOp {
  enum Kind { mma, fence, commit, wait } kind;
  uint64_t a = 0;  // descriptors of an MMA
  uint64_t b = 0;
  uint32_t flag = 0;  // an MMA's accumulate flag, a wait's pending groups
};

struct HeldOperands {
  uint64_t group;
  std::vector<const unsigned char*> units;
  std::vector<unsigned char> bytes;  // 16 per unit, as issued
};

// The completion of a warp's group, for the operand watch: the point of
// each lane's wgmma.wait_group that retires it, as the lanes pass it.
struct GroupCompletion {
  uint64_t group;
  std::shared_ptr<hostgpu::detail::MmaCompletion> completion;
  uint32_t lanes = 0;  // that passed it
};

struct BlockState {
  std::vector<ThreadState> threads;
  std::vector<std::deque<HeldOperands>> warps;
  std::vector<std::deque<GroupCompletion>> completions;  // per warp, oldest first
  std::vector<std::vector<GroupOp>> ops;  // per warp, in issue order
};

const char state_key = 0;

std::string unmatched_group_ops(hostgpu::detail::BlockRun& block);

hostgpu::detail::BlockRun& running(const char* what) {
  hostgpu::detail::BlockRun* block = hostgpu::detail::running_block();
  if (block == nullptr) throw std::logic_error(std::string(what) + " called outside a kernel");
  return *block;
}

BlockState& state_of(hostgpu::detail::BlockRun& block) {
  std::shared_ptr<void>& slot = block.object(&state_key);
  if (!slot) {
    auto made = std::make_shared<BlockState>();
    made->threads.resize(block.thread_count());
    made->warps.resize((block.thread_count() + 31) / 32);
    made->completions.resize((block.thread_count() + 31) / 32);
    made->ops.resize((block.thread_count() + 31) / 32);
    slot = made;
    block.add_exit_check([&block] { return unmatched_group_ops(block); });
  }
  return *static_cast<BlockState*>(slot.get());
}

Accumulator& accumulator(ThreadState& thread, uint32_t* registers) {
  for (Accumulator& a : thread.accumulators) {
    if (a.registers == registers) return a;
  }
  thread.accumulators.emplace_back();
  thread.accumulators.back().registers = registers;
  return thread.accumulators.back();
}

bool unchanged(const Accumulator& a, unsigned count) {
  return a.written.size() == count && std::memcmp(a.written.data(), a.registers, count * sizeof(uint32_t)) == 0;
}

std::string hex(const void* address) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", address);
  return text;
}

std::string describe(const GroupOp& op) {
  switch (op.kind) {
    case GroupOp::mma: {
      char text[96];
      std::snprintf(text, sizeof(text), "wgmma.mma_async (descriptors 0x%llx, 0x%llx, accumulate %u)",
                    static_cast<unsigned long long>(op.a), static_cast<unsigned long long>(op.b), op.flag);
      return text;
    }
    case GroupOp::fence: return "wgmma.fence";
    case GroupOp::commit: return "wgmma.commit_group";
    case GroupOp::wait: return "wgmma.wait_group " + std::to_string(op.flag);
  }
  return "a warp-group instruction";
}

bool same(const GroupOp& x, const GroupOp& y) {
  return x.kind == y.kind && x.a == y.a && x.b == y.b && x.flag == y.flag;
}

// The warps of the running thread's warp group that exist in the block.
unsigned group_warps(const hostgpu::detail::BlockRun& block, unsigned warp, unsigned* first) {
  *first = warp / 4 * 4;
  const unsigned warps = (block.thread_count() + 31) / 32;
  return std::min(4u, warps - *first);
}

// The running thread issues `op`: its lanes issue the same sequence, and so
// do the four warps of its warp group (compared as each reaches it; a warp
// that returned without it faults).
void issue_group_op(hostgpu::detail::BlockRun& block, BlockState& state, const GroupOp& op) {
  ThreadState& thread = state.threads[block.running_thread()];
  const unsigned warp = block.running_thread() / 32;
  const size_t index = thread.group_ops++;
  std::vector<GroupOp>& mine = state.ops[warp];
  if (index < mine.size()) {
    if (!same(mine[index], op)) {
      hostgpu::detail::fault(describe(op) + " by lane " + std::to_string(block.running_lane()) + " of warp " +
                             std::to_string(warp) + " meets " + describe(mine[index]) + " by another lane of it");
    }
    return;
  }
  mine.push_back(op);
  unsigned first = 0;
  const unsigned count = group_warps(block, warp, &first);
  for (unsigned w = first; w < first + count; ++w) {
    if (w == warp) continue;
    const std::vector<GroupOp>& theirs = state.ops[w];
    if (index < theirs.size()) {
      if (!same(theirs[index], op)) {
        hostgpu::detail::fault(describe(op) + " by warp " + std::to_string(warp) + " meets " +
                               describe(theirs[index]) + " by warp " + std::to_string(w) +
                               " of its warp group (all four warps issue the same instruction alike)");
      }
    } else if (block.warp_returned(w)) {
      hostgpu::detail::fault(describe(op) + " by warp " + std::to_string(warp) + ": warp " + std::to_string(w) +
                             " of its warp group returned without it");
    }
  }
}

std::string unmatched_group_ops(hostgpu::detail::BlockRun& block) {
  const BlockState& state = *static_cast<const BlockState*>(block.object(&state_key).get());
  for (unsigned warp = 0; warp < state.ops.size(); ++warp) {
    unsigned first = 0;
    const unsigned count = group_warps(block, warp, &first);
    for (unsigned w = first; w < first + count; ++w) {
      if (state.ops[w].size() < state.ops[warp].size()) {
        return "exits with " + describe(state.ops[warp][state.ops[w].size()]) + " issued by warp " +
               std::to_string(warp) + " and never by warp " + std::to_string(w) + " of its warp group";
      }
    }
  }
  return {};
}

// The warp's operands of the retired groups must be as they were at issue.
void release_operands(std::deque<HeldOperands>& held, uint64_t retired_below) {
  while (!held.empty() && held.front().group < retired_below) {
    const HeldOperands& front = held.front();
    for (size_t u = 0; u < front.units.size(); ++u) {
      for (size_t b = 0; b < 16; ++b) {
        if (front.units[u][b] != front.bytes[16 * u + b]) {
          hostgpu::detail::fault("wgmma: its operand byte at shared address " + hex(front.units[u] + b) +
                                 " changed between the MMA's issue and the wgmma.wait_group that retired it");
        }
      }
      hostgpu::release_mma_operand(front.units[u], 16);
    }
    held.pop_front();
  }
}

}  // namespace

const uint32_t* mma_input(uint32_t* registers, unsigned count, uint64_t desc_a, uint64_t desc_b, bool accumulate) {
  hostgpu::detail::BlockRun& block = running("wgmma.mma_async");
  BlockState& state = state_of(block);
  issue_group_op(block, state, GroupOp{GroupOp::mma, desc_a, desc_b, accumulate ? 1u : 0u});
  ThreadState& thread = state.threads[block.running_thread()];
  Accumulator& a = accumulator(thread, registers);
  if (a.accessed && thread.fences <= a.fences_at_access) {
    hostgpu::detail::fault("wgmma.mma_async after an access (a read or a write) to its accumulator registers with "
                           "no wgmma.fence between them");
  }
  if (a.in_flight) {
    if (!unchanged(a, count)) {
      hostgpu::detail::fault("wgmma: accumulator registers written while an MMA on them is in flight");
    }
    return a.product.data();
  }
  if (!unchanged(a, count) && thread.fences <= a.fences_at_write) {
    hostgpu::detail::fault(a.written.empty()
                               ? "wgmma.mma_async with no wgmma.fence before the thread's first MMA on its registers"
                               : "wgmma.mma_async after a write to its accumulator registers with no wgmma.fence "
                                 "between them");
  }
  return registers;
}

void mma_issued(uint32_t* registers, const uint32_t* product, unsigned count, const unsigned char* const* units,
                size_t unit_count) {
  hostgpu::detail::BlockRun& block = running("wgmma.mma_async");
  BlockState& state = state_of(block);
  ThreadState& thread = state.threads[block.running_thread()];
  Accumulator& a = accumulator(thread, registers);
  a.group = thread.open_group;
  a.fences_at_write = thread.fences;
  a.accessed = false;
  if (block.cluster().settings().late_mma) {
    a.product.assign(product, product + count);
    a.written.assign(count, kPoisonWord);
    a.in_flight = true;
  } else {
    a.written.assign(product, product + count);
  }
  std::copy(a.written.begin(), a.written.end(), registers);
  if (units != nullptr) {
    const unsigned warp = block.running_thread() / 32;
    HeldOperands held{thread.open_group, std::vector<const unsigned char*>(units, units + unit_count), {}};
    held.bytes.reserve(16 * unit_count);
    std::deque<GroupCompletion>& completions = state.completions[warp];
    if (completions.empty() || completions.back().group != thread.open_group) {
      completions.push_back(GroupCompletion{thread.open_group, std::make_shared<hostgpu::detail::MmaCompletion>()});
    }
    const hostgpu::detail::HappensBefore& order = hostgpu::detail::track_cluster_order(block);
    const uint32_t issuer = 0x80000000u | order.id(block.rank(), warp * 32);  // the warp, apart from tcgen05 issuers
    for (size_t u = 0; u < unit_count; ++u) {
      held.bytes.insert(held.bytes.end(), units[u], units[u] + 16);
      hostgpu::hold_mma_operand(units[u], 16);
      hostgpu::detail::watch_mma_operand(units[u], 16, issuer, completions.back().completion);
    }
    state.warps[warp].push_back(std::move(held));
  }
}

namespace {

// The running lane passed a wgmma.wait_group that retires the groups below
// `retired_below`: whoever is ordered after it may write their operands.
void note_retired(hostgpu::detail::BlockRun& block, BlockState& state, uint64_t retired_below) {
  std::deque<GroupCompletion>& completions = state.completions[block.running_thread() / 32];
  if (completions.empty() || completions.front().group >= retired_below) return;
  // The lane's stores up to now came before its wait: a store into the
  // group's operands among them is not ordered after the completion.
  block.stores_before_release();
  const hostgpu::detail::HappensBefore& order = hostgpu::detail::track_cluster_order(block);
  const hostgpu::detail::OrderStamp now = order.now(order.id(block.rank(), block.running_thread()));
  const uint32_t lane = 1u << block.running_lane();
  for (GroupCompletion& c : completions) {
    if (c.group >= retired_below) break;
    if ((c.lanes & lane) == 0) {
      c.lanes |= lane;
      c.completion->any_of.push_back(now);
    }
  }
  // Every lane has passed the oldest ones: the watches keep what they need.
  while (!completions.empty() && completions.front().lanes == 0xffffffffu) completions.pop_front();
}

}  // namespace

void fence() {
  hostgpu::detail::BlockRun& block = running("wgmma.fence");
  BlockState& state = state_of(block);
  issue_group_op(block, state, GroupOp{GroupOp::fence});
  ++state.threads[block.running_thread()].fences;
}

void commit_group() {
  hostgpu::detail::BlockRun& block = running("wgmma.commit_group");
  BlockState& state = state_of(block);
  issue_group_op(block, state, GroupOp{GroupOp::commit});
  ++state.threads[block.running_thread()].open_group;
}

void note_access(const uint32_t* registers) {
  hostgpu::detail::BlockRun* block = hostgpu::detail::running_block();
  if (block == nullptr || !block->in_fiber()) return;
  const std::shared_ptr<void>& slot = block->object(&state_key);
  if (!slot) return;  // no MMA yet: the first one needs a fence anyway
  ThreadState& thread = static_cast<BlockState*>(slot.get())->threads[block->running_thread()];
  for (Accumulator& a : thread.accumulators) {
    if (a.registers == registers) {
      a.accessed = true;
      a.fences_at_access = thread.fences;
      return;
    }
  }
}

void wait_group(unsigned pending) {
  hostgpu::detail::BlockRun& block = running("wgmma.wait_group");
  BlockState& state = state_of(block);
  issue_group_op(block, state, GroupOp{GroupOp::wait, 0, 0, pending});
  ThreadState& thread = state.threads[block.running_thread()];
  if (thread.open_group < pending) return;
  const uint64_t retired_below = thread.open_group - pending;  // groups below it are complete
  for (Accumulator& a : thread.accumulators) {
    if (!a.in_flight || a.group >= retired_below) continue;
    if (!unchanged(a, static_cast<unsigned>(a.written.size()))) {
      hostgpu::detail::fault("wgmma: accumulator registers written while an MMA on them is in flight");
    }
    a.written = a.product;
    a.fences_at_write = thread.fences;
    a.in_flight = false;
    std::copy(a.written.begin(), a.written.end(), a.registers);
  }
  note_retired(block, state, retired_below);
  if (block.running_thread() % 32 == 0) release_operands(state.warps[block.running_thread() / 32], retired_below);
}

}  // namespace hostgpu::wgmma
