#pragma once
// The async-proxy check of one block's dynamic shared memory. Generic stores
// and the async proxy (bulk copies, tensor-core descriptor reads) see shared
// memory in no common order unless a fence.proxy.async lies on the path from
// the stores to the async access: by the storing thread after its stores, or
// by a thread ordered after them (ordering/happens_before.h: block, warp and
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
// It also keeps the operand bytes of the block's MMAs (tensor_core/operand_watch.h):
// a generic store it sees into one of them by a thread not ordered after the
// MMA's completion is a fault of the storing thread. And it keeps which store
// wrote each byte last, for the threads of other blocks that read it through
// mapa: they may see it only once they are ordered after that store.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ordering/happens_before.h"
#include "tensor_core/operand_watch.h"

namespace hostgpu::detail {

// Where a store was made: its thread in its own block and that thread's
// point in the cluster's happens-before record (whose component names the
// thread in the cluster: a store through mapa is a peer's). A store is
// ordered before every thread whose clock has reached the stamp.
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
  unsigned char* base() const { return base_; }
  size_t size() const { return bytes_; }
  bool active() const { return active_; }
  // Starts looking, stamping stores in `order`: what the bytes hold now was
  // stored by unknown threads.
  void start(const HappensBefore& order);

  // Takes the changes since the last look as generic stores made at `at`.
  // `hidden` (sorted offsets) hold poison for the storing thread's view of
  // them (memory/read_view.h): a store there is a byte that is not poison.
  void attribute(const StorePoint& at, const std::vector<std::pair<size_t, size_t>>& hidden = {});
  // The thread at `now` (cluster thread `id` of `order`) fenced: the stores
  // ordered before it (its own, those of unknown threads and those it is
  // ordered after) are ordered for the async proxy.
  void fence(const StorePoint& now, const HappensBefore& order, unsigned id);
  // The first unfenced store in [address, address + bytes): its offset in
  // the range and its thread's place in the cluster + 1 (or unknown); false
  // when there is none.
  bool unfenced(const void* address, size_t bytes, size_t* offset, uint32_t* writer) const;
  // The ranges (offsets from the base, end exclusive) whose last generic
  // store cluster thread `id` is not ordered after.
  void unordered_stores(const HappensBefore& order, unsigned id,
                        std::vector<std::pair<size_t, size_t>>* ranges) const;
  // The async proxy wrote the range: what it holds now is no generic store.
  void async_wrote(const void* address, size_t bytes);

  // Operand bytes of an MMA in flight, counted per 16-byte unit (a range
  // held twice is released twice).
  void hold(const void* address, size_t bytes);
  void release(const void* address, size_t bytes);
  // The first held byte in the range, or null.
  const unsigned char* held_in(const void* address, size_t bytes) const;
  // The operand bytes of the block's MMAs until each writer is ordered after them.
  OperandWatch& operands() { return operands_; }
  // The first operand byte a generic store changed since the last call by
  // a thread not ordered after an MMA that reads it (null: none), and
  // whether that MMA was still in flight.
  const unsigned char* take_store_into_held(bool* in_flight);

 private:
  uint32_t record(const StorePoint& at);
  // The looks at the bytes in [first, end): shown as they are, or hidden.
  void look_at(size_t first, size_t end, const StorePoint& at);
  void look_at_hidden(size_t first, size_t end, const StorePoint& at);
  void take_store(size_t i, uint32_t writer, const StorePoint& at, size_t* checked_unit);
  bool clamp(const void* address, size_t bytes, size_t* first, size_t* end) const;

  unsigned char* base_ = nullptr;
  size_t bytes_ = 0;
  unsigned char start_fill_ = 0;
  bool active_ = false;
  const HappensBefore* order_ = nullptr;
  std::vector<unsigned char> seen_;  // the contents at the last look
  std::vector<uint32_t> writer_;     // per byte: 1 + an index into stores_, none or unknown
  std::vector<uint32_t> last_writer_;  // per byte: 1 + an index into stores_ (fences keep it), or none
  std::vector<StorePoint> stores_;
  std::vector<uint32_t> last_store_;  // per cluster thread: 1 + its latest index into stores_
  std::vector<uint32_t> held_;        // per 16-byte unit: MMAs in flight reading it
  OperandWatch operands_;
  const unsigned char* store_into_held_ = nullptr;
  bool store_into_in_flight_ = false;
};

}  // namespace hostgpu::detail
