#pragma once
// Where device code's plain loads and stores land (hostgpu/plain_access.h),
// for the checks the stand-in makes of each:
//   - the running thread's own stack: nothing to check;
//   - a block's shared buffer (its own, or a peer's through mapa): the access
//     must lie in the block's allocation, whatever side it leaves it by
//     (before the window, in the system's kilobyte from 9.0 on, past the
//     allocation, its last kilobyte included); the guard pages
//     (memory/shared_guard.h) stay for what is not announced;
//   - a block's static __shared__ variables (kept in its host thread's
//     storage), or global memory (the device allocations the launch names);
// and every access to the memory of a block or to global memory goes to the
// race checker (ordering/race_checker.h) unless HOSTGPU_RACE_CHECK=0.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ordering/race_checker.h"

namespace hostgpu::detail {

class BlockRun;
class GridRun;
struct Slot;

class PlainAccesses {
 public:
  explicit PlainAccesses(GridRun& grid);
  ~PlainAccesses();
  PlainAccesses(const PlainAccesses&) = delete;
  PlainAccesses& operator=(const PlainAccesses&) = delete;

  // A block was set up in `slot` (on its host thread): its storage holds no
  // accesses yet, and its cluster keeps its order record for the checker.
  void block_placed(Slot& slot);

  // What the running thread's fiber is: set while it runs (CheckedStretch).
  struct Running {
    PlainAccesses* accesses = nullptr;
    unsigned slot = 0;
    uintptr_t stack_low = 0;  // its own stack
    size_t stack_bytes = 0;
    uintptr_t storage_low = 0;  // its block's storage (shared buffer, static variables)
    size_t storage_bytes = 0;
    BlockRun* block = nullptr;
    unsigned thread = 0;
    uint32_t cluster = 0;  // the block's cluster's index in the grid
  };

  // The running thread's plain access of `bytes` bytes at `address`.
  void check(const Running& running, uintptr_t address, size_t bytes, bool store, const char* site);
  // Copies of the running thread (race_checker.h).
  void copy_issued(uintptr_t address, size_t bytes, AccessKind kind, const char* what, const OrderStamp* completion);
  void copy_landed(uintptr_t address, size_t bytes, const char* what);
  void copy_counted(uintptr_t address, size_t bytes, const char* what, OrderStamp completion);

 private:
  friend class CheckedStretch;
  struct Places;
  // The storage of a slot's host thread: shared buffer and static variables.
  struct Storage {
    const GridRun* grid = nullptr;
    const Slot* slot = nullptr;
    std::unique_ptr<ShadowRange> shadow;
    AccessPlace place;
  };
  struct GlobalRange {
    uintptr_t base = 0;
    size_t bytes = 0;
    std::unique_ptr<ShadowRange> shadow;  // made at the first access
    AccessPlace place;
  };

  // The storage of the running block or of a block of its cluster, or the
  // global range, holding `address` (null: none of the launch's).
  Storage* storage_holding(uintptr_t address, const Running& running);
  GlobalRange* global_holding(uintptr_t address);
  ShadowRange* shadow_of(uintptr_t address, const Running& running, const AccessPlace** place);
  // False (and a fault) for an access that leaves the shared allocation of
  // the block in `storage`.
  bool check_bounds(const Storage& storage, uintptr_t address, size_t bytes, bool store, const char* site);

  GridRun& grid_;
  std::unique_ptr<RaceChecker> checker_;  // null: HOSTGPU_RACE_CHECK=0
  std::vector<Storage> storage_;           // by slot
  std::vector<Running> running_;           // by slot
  std::vector<GlobalRange> global_;        // by base
  GlobalRange* last_global_ = nullptr;
  // The stretch between ranges the last access outside them fell in (a
  // kernel's arguments, host memory): the next access there is found at once.
  uintptr_t gap_low_ = 0;
  uintptr_t gap_bytes_ = 0;
};

// While a thread's fiber runs, its plain accesses are checked.
class CheckedStretch {
 public:
  CheckedStretch(BlockRun& block, unsigned thread);
  ~CheckedStretch();
  CheckedStretch(const CheckedStretch&) = delete;
  CheckedStretch& operator=(const CheckedStretch&) = delete;

 private:
  uintptr_t previous_;
};

// The running thread's cp.async into these bytes landed at its wait.
void note_copy_landed(const void* destination, size_t bytes);

}  // namespace hostgpu::detail
