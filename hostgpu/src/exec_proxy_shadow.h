#pragma once
// The async-proxy check of one block's dynamic shared memory. Generic stores
// and the async proxy (bulk copies, tensor-core descriptor reads) see shared
// memory in no common order unless a fence.proxy.async lies on the path from
// the stores to the async access: by the storing thread after its stores, or
// by a thread ordered after them (by a block barrier, a warp collective of
// the storing warp or a cluster barrier) before the async access. The shadow
// finds the stores by looking: only one fiber runs at a time, so whatever
// changed in shared memory between a fiber's resumption and its suspension
// was stored by that fiber. It starts looking at the block's first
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

namespace hostgpu::detail {

// Where a thread stands in the block's synchronisation: the block barriers
// it has passed, the warp collectives completed in its warp and those it has
// passed, its cluster-barrier arrivals and the cluster phases it has waited
// for. A store made there is ordered before a thread that has passed a later
// barrier or warp collective (of the storing warp), or waited for the
// cluster phase of the storing thread's next arrival.
struct SyncPosition {
  unsigned thread = 0;
  unsigned long long barriers = 0;
  unsigned long long warp_syncs = 0;
  unsigned long long warp_syncs_passed = 0;
  unsigned long long cluster_arrivals = 0;
  unsigned long long cluster_waited = 0;
};

class ProxyShadow {
 public:
  static constexpr uint32_t none = 0;
  static constexpr uint32_t unknown = UINT32_MAX;

  // The watched bytes and the byte every one of them held at the block's start.
  void watch(unsigned char* base, size_t bytes, unsigned char start_fill);
  bool watches(const void* address) const;
  bool active() const { return active_; }

  // Takes the changes since the last look as generic stores of the thread at
  // `at` (the counts when it stored); starts looking when not yet active.
  void attribute(const SyncPosition& at);
  // The thread at `now` fenced: the stores ordered before it (its own, those
  // of unknown threads and those of threads it is ordered after) are ordered
  // for the async proxy.
  void fence(const SyncPosition& now);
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
  struct Store {
    SyncPosition at;
  };

  void activate();
  uint32_t record(const SyncPosition& at);
  bool clamp(const void* address, size_t bytes, size_t* first, size_t* end) const;

  unsigned char* base_ = nullptr;
  size_t bytes_ = 0;
  unsigned char start_fill_ = 0;
  bool active_ = false;
  std::vector<unsigned char> seen_;  // the contents at the last look
  std::vector<uint32_t> writer_;     // per byte: 1 + an index into stores_, none or unknown
  std::vector<Store> stores_;
  std::vector<uint32_t> last_store_;  // per thread: 1 + its latest index into stores_
  std::vector<uint32_t> held_;        // per 16-byte unit: MMAs in flight reading it
  const unsigned char* store_into_held_ = nullptr;
};

}  // namespace hostgpu::detail
