#pragma once
// The async-proxy check of one block's dynamic shared memory. Generic stores
// and the async proxy (bulk copies, tensor-core descriptor reads) see shared
// memory in no common order unless a fence.proxy.async lies on the path from
// the stores to the async access: by the storing thread after its stores, or
// by a thread ordered after them (exec_happens_before.h: block, warp and
// cluster barriers, mbarrier waits) before the async access. The shadow
// finds the stores by looking: only one fiber runs at a time, so whatever
// changed in shared memory between a fiber's resumption and its suspension
// was stored by that fiber (it also looks before each release of the fiber,
// so that a store is stamped as made before the release or after it). It starts looking at the block's first
// async-proxy access; bytes changed before then are stores of an unknown
// thread, cleared by any thread's fence. A store of the value a byte already
// holds changes nothing and is not seen (with poisoned shared memory a fresh
// block's stores nearly always change it).
//
// It also keeps the operand bytes of the MMAs in flight: a generic store it
// sees into one of them is a fault of the storing thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "exec_happens_before.h"

namespace hostgpu::detail {

// Where a store was made: its thread in the block and that thread's point
// in the cluster's happens-before record. A store is ordered before every
// thread whose clock has reached the stamp.
struct StorePoint {
  unsigned thread = 0;
  OrderStamp stamp;
};

class ProxyShadow {
 public:
  static constexpr uint32_t none = 0;
  static constexpr uint32_t unknown = UINT32_MAX;

  // The watched bytes and the byte every one of them held at the block's start.
  void watch(unsigned char* base, size_t bytes, unsigned char start_fill);
  bool watches(const void* address) const;
  bool active() const { return active_; }
  // Starts looking: what the bytes hold now was stored by unknown threads.
  void start();

  // Takes the changes since the last look as generic stores made at `at`.
  void attribute(const StorePoint& at);
  // The thread at `now` (cluster thread `id` of `order`) fenced: the stores
  // ordered before it (its own, those of unknown threads and those it is
  // ordered after) are ordered for the async proxy.
  void fence(const StorePoint& now, const HappensBefore& order, unsigned id);
  // The first unfenced store in [address, address + bytes): its offset in
  // the range and its thread + 1 (or unknown); false when there is none.
  bool unfenced(const void* address, size_t bytes, size_t* offset, uint32_t* writer) const;
  // The async proxy wrote the range: what it holds now is no generic store.
  void async_wrote(const void* address, size_t bytes);

  // Operand bytes of an MMA in flight, counted per 16-byte unit (a range
  // held twice is released twice).
  void hold(const void* address, size_t bytes);
  void release(const void* address, size_t bytes);
  // The first held byte in the range, or null.
  const unsigned char* held_in(const void* address, size_t bytes) const;
  // The first held byte a generic store changed since the last call, or null.
  const unsigned char* take_store_into_held();

 private:
  uint32_t record(const StorePoint& at);
  bool clamp(const void* address, size_t bytes, size_t* first, size_t* end) const;

  unsigned char* base_ = nullptr;
  size_t bytes_ = 0;
  unsigned char start_fill_ = 0;
  bool active_ = false;
  std::vector<unsigned char> seen_;  // the contents at the last look
  std::vector<uint32_t> writer_;     // per byte: 1 + an index into stores_, none or unknown
  std::vector<StorePoint> stores_;
  std::vector<uint32_t> last_store_;  // per thread: 1 + its latest index into stores_
  std::vector<uint32_t> held_;        // per 16-byte unit: MMAs in flight reading it
  const unsigned char* store_into_held_ = nullptr;
};

}  // namespace hostgpu::detail
