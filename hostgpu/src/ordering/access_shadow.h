#pragma once
// The race checker's shadow of memory (ordering/race_checker.h): a cell per
// byte naming its last write and the reads since (records of the checker),
// made a page at a time as accesses reach them. Pages go back to a spare
// list that the launches to come take from, so that their memory is not
// faulted in again launch after launch.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostgpu::detail {

// A byte's accesses: 0 none, else a record; a read with kReadSet set names
// a set of concurrent reads.
struct AccessCell {
  uint32_t write = 0;
  uint32_t read = 0;
  bool operator==(const AccessCell& other) const { return write == other.write && read == other.read; }
};

// The cells of a range of memory, one per byte, made a page at a time as
// accesses reach them.
class ShadowRange {
 public:
  static constexpr size_t kPageBytes = 4096;
  ShadowRange(uintptr_t base, size_t bytes);
  ~ShadowRange();
  ShadowRange(const ShadowRange&) = delete;
  ShadowRange& operator=(const ShadowRange&) = delete;

  uintptr_t base() const { return base_; }
  size_t bytes() const { return bytes_; }
  bool holds(uintptr_t address) const { return address - base_ < bytes_; }
  // The cell of the byte at `offset`; those after it up to the end of its page follow it.
  AccessCell* cells(size_t offset);
  // Every cell back to none (RaceChecker::forget first releases what they name).
  void clear();
  // Calls f(cell) for every cell made so far.
  template <typename F>
  void for_each_made(F f) {
    for (AccessCell* page : pages_) {
      if (page == nullptr) continue;
      for (size_t i = 0; i < kPageBytes; ++i) f(page[i]);
    }
  }

 private:
  uintptr_t base_;
  size_t bytes_;
  std::vector<AccessCell*> pages_;
};

}  // namespace hostgpu::detail
