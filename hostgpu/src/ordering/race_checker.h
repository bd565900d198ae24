#pragma once
// The race checker: every plain load and store of device code to shared or
// global memory (memory/plain_access.cpp, announced by the GCC plugin's pass,
// hostgpu/plugin/plain_access_pass.cpp, and by the instructions the
// stand-in emulates) is checked against the other accesses to the same bytes
// in the launch: two accesses of which one writes, neither atomic, conflict
// unless the happens-before record (ordering/happens_before.h) orders the
// earlier one before the later. The first conflict fails the launch, naming
// both threads, the bytes and both accesses' source lines, whatever the
// schedule: detection by order, not by the schedule's luck.
//
// As ThreadSanitizer's FastTrack: each byte keeps the last write and the
// reads since it (one read, or a set of reads that nothing orders among
// themselves, which a later read ordered after them replaces). A write
// landed by a copy is a write whose order is the copy's completion: a
// cp.async's at its issuing thread's wait for its group (never before: its
// bytes are in flight from issue to then), or, once a cp.async.mbarrier.arrive
// covers it, at the completion of the phase that arrival counts in; a bulk
// copy's at the completion of the barrier phase that counts it.
//
// Accesses name their thread by cluster and thread of the cluster; threads of
// different clusters are ordered by the launch's one order of device-scope
// synchronisation (ordering/memory_order.h), which global memory needs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ordering/access_shadow.h"
#include "ordering/happens_before.h"
#include "ordering/read_sets.h"

namespace hostgpu::detail {

class BlockRun;
class GridRun;

// counted_copy: a cp.async whose landing an mbarrier arrival announces.
enum class AccessKind : uint8_t { load, store, async_copy, bulk_copy, counted_copy };

// One access, or many of one thread at one site in one stretch of its order.
struct AccessRecord {
  uint32_t cluster = 0;  // index of the thread's cluster in the grid
  uint32_t thread = 0;   // its id in the cluster's order record
  OrderStamp stamp;      // what a later access must be ordered after
  AccessKind kind = AccessKind::load;
  const char* site = nullptr;  // "file:line (function)", or the instruction
};

// What the bytes of an access are, for a report.
struct AccessPlace {
  std::string (*describe)(const void* context, uintptr_t address) = nullptr;
  const void* context = nullptr;
};

// The running thread, as the checker sees it.
struct CheckedThread {
  BlockRun* block = nullptr;
  unsigned thread = 0;  // in its block
  uint32_t cluster = 0;
  uint32_t id = 0;      // in the cluster's order
  HappensBefore* order = nullptr;
};

class RaceChecker {
 public:
  explicit RaceChecker(GridRun& grid);
  ~RaceChecker();
  RaceChecker(const RaceChecker&) = delete;
  RaceChecker& operator=(const RaceChecker&) = delete;

  // A conflict was found: the launch ends and nothing more is checked.
  bool faulted() const { return faulted_; }

  // A new stretch of the running thread begins (its fiber resumed).
  void resume(const CheckedThread& running);
  // The running thread's plain access of `bytes` bytes at `address`, which
  // `shadow` covers.
  void access(ShadowRange& shadow, const AccessPlace& place, uintptr_t address, size_t bytes, bool store,
              const char* site);
  // A copy issued by the running thread writes `bytes` bytes at `address`:
  // checked as its store, then in flight until `landed` (a cp.async) or
  // landed by `completion` (a bulk copy: the phase that counts it).
  void copy_issued(ShadowRange& shadow, const AccessPlace& place, uintptr_t address, size_t bytes,
                   AccessKind kind, const char* what, const OrderStamp* completion);
  // The running thread's wait covered its cp.async into these bytes.
  void copy_landed(ShadowRange& shadow, uintptr_t address, size_t bytes, const char* what);
  // The running thread's arrival covered its cp.async into these bytes, still
  // in flight: they land by `completion` (the phase the arrival counts in).
  void copy_counted(ShadowRange& shadow, uintptr_t address, size_t bytes, const char* what, OrderStamp completion);
  // The memory `shadow` covers goes to a new block: its accesses are forgotten.
  void forget(ShadowRange& shadow);

  // The launch thread an access names, for reports.
  std::string thread_text(uint32_t cluster, uint32_t thread) const;

 private:
  // The running thread's record of an access of `kind` at `site` ordered by `stamp`.
  uint32_t record_for(AccessKind kind, const char* site, OrderStamp stamp);
  bool ordered(uint32_t record) const;
  // The cells' state after the running thread's access; `cells` equal cells share it.
  AccessCell after_load(AccessCell cell, uint32_t record, size_t cells);
  AccessCell after_store(AccessCell cell, uint32_t record, size_t cells);
  uint32_t joined_reads(uint32_t reads, uint32_t record, size_t cells);
  void release_reads(uint32_t reads, size_t cells);
  void conflict(uint32_t earlier, uint32_t later, const char* hazard);
  void apply(ShadowRange& shadow, uintptr_t address, size_t bytes, bool store, uint32_t record);
  // Sets the cells of the bytes to `cell`.
  void overwrite(ShadowRange& shadow, uintptr_t address, size_t bytes, AccessCell cell);

  GridRun& grid_;
  unsigned threads_per_block_;
  CheckedThread running_;
  bool faulted_ = false;
  // The access being checked, for a report.
  const AccessPlace* place_ = nullptr;
  uintptr_t address_ = 0;
  size_t bytes_ = 0;

  std::vector<AccessRecord> records_;  // 0: none
  ReadSets read_sets_;

  // The running thread's latest records, by site, kind and stamp.
  struct CachedRecord {
    const char* site = nullptr;
    AccessKind kind = AccessKind::load;
    OrderStamp stamp;
    uint32_t record = 0;
  };
  static constexpr unsigned kCachedThreads = 1024;  // a thread's entries by its index modulo this
  static constexpr unsigned kCachedRecords = 8;     // per thread, the latest made
  struct CachedRecords {
    CachedRecord entries[kCachedRecords];
    unsigned next = 0;
  };
  std::vector<CachedRecords> cache_;
};

}  // namespace hostgpu::detail
