#pragma once
// The operand bytes of a block's MMAs, watched against stores and copies: a
// thread may write one only once it is ordered after the completion of every
// MMA that read it (ordering/happens_before.h), whenever it writes and whatever
// it writes. An MMA's completion is a set of points, being ordered after any
// one of which suffices: the tcgen05 commit that tracks it (one point, known
// at issue), or the wgmma.wait_group of each lane of the warp that retires
// its group (added as the lanes pass it). Until then no thread is ordered
// after it, so a write while the MMA is in flight is refused too.
//
// Each 16-byte unit keeps one watch per issuer (a tcgen05 issuing thread, a
// wgmma warp): a later MMA of the same issuer completes only after the
// earlier ones, so its watch replaces theirs, and the watches of a block stay
// as few as its units times its issuers, however long the launch runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ordering/happens_before.h"

namespace hostgpu::detail {

struct MmaCompletion {
  std::vector<OrderStamp> any_of;  // empty: not complete for anyone yet
};

class OperandWatch {
 public:
  void cover(const unsigned char* base, size_t bytes) {
    base_ = base;
    bytes_ = bytes;
  }
  // An MMA of `issuer` reads [address, address + bytes) until `completion`.
  void watch(const void* address, size_t bytes, uint32_t issuer,
             const std::shared_ptr<const MmaCompletion>& completion);
  // The first byte of [address, address + bytes) that cluster thread `id`
  // may not write yet, or null.
  const unsigned char* unordered_in(const void* address, size_t bytes, const HappensBefore& order, unsigned id) const;
  // Whether unit `unit` (16 bytes from the base) has a watch at all.
  bool watched(size_t unit) const { return !units_.empty() && !units_[unit].empty(); }
  bool unit_ordered(size_t unit, const HappensBefore& order, unsigned id) const;

 private:
  struct Watch {
    uint32_t issuer;
    std::shared_ptr<const MmaCompletion> completion;
  };
  const unsigned char* base_ = nullptr;
  size_t bytes_ = 0;
  std::vector<std::vector<Watch>> units_;  // per 16-byte unit
};

// An MMA of `issuer` (a key of its own per tcgen05 issuing thread or wgmma
// warp) reads `bytes` bytes at `shared` in a block of the running cluster.
void watch_mma_operand(const void* shared, size_t bytes, uint32_t issuer,
                       const std::shared_ptr<const MmaCompletion>& completion);

// The fault of a write (`what`: "a generic store", "a bulk copy", ...) into
// the operand byte at `at` (`where`: of which block, or empty), by a thread
// not ordered after the completion of an MMA that reads it (`in_flight`: the
// MMA has not completed at all).
std::string operand_write_fault(const std::string& what, const void* at, const std::string& where, bool in_flight);

}  // namespace hostgpu::detail
