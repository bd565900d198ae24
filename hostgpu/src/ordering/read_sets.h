#pragma once
// The sets of concurrent reads the race checker keeps (ordering/race_checker.h)
// for bytes that threads read with nothing ordering the reads among
// themselves. A set counts the cells (bytes) that name it.
//
// Bytes read by the same threads in the same order (a row of operands every
// thread of a block reads) come to share their sets: a change to a set that
// other cells name too is looked up among the changes made before (the set,
// the read) and finds the set it made then. A set only the changed cells
// name is changed in place (bytes each read by threads in an order of their
// own). A read is appended; a thread's earlier reads, which its latest is
// ordered after, are dropped whenever the set has doubled, and so are the
// reads of sealed clusters but one: a cluster that exited without releasing
// at device scope is ordered before no later access, so any one of their
// reads stands for all of them (a grid's many clusters reading one input).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace hostgpu::detail {

// A thread's read: its cluster, its thread in the cluster, the record of the
// read (records are numbered in the order they are made).
struct SetRead {
  uint32_t cluster;
  uint32_t thread;
  uint32_t record;
};

class ReadSets {
 public:
  // `sealed`: whether a cluster is sealed (for good once it is).
  explicit ReadSets(std::function<bool(uint32_t cluster)> sealed);

  // The set of `first` (a lone read) and `second`, of different threads,
  // named by `cells` cells.
  uint32_t pair(const SetRead& first, const SetRead& second, size_t cells);
  // The set that `cells` cells name (maybe among others) with `read` added:
  // the set itself, or another for those cells.
  uint32_t join(uint32_t set, const SetRead& read, size_t cells);
  // `cells` cells no longer name the set.
  void release(uint32_t set, size_t cells);
  // Calls f(record) for each read of the set until it returns true; whether one did.
  template <typename F>
  bool any_of(uint32_t set, F f) const {
    for (const SetRead& read : sets_[set].reads) {
      if (f(read.record)) return true;
    }
    return false;
  }

 private:
  struct Set {
    size_t references = 0;
    // Moves whenever the set's reads change after a change was looked up
    // from it or led to it, and when it is freed: an earlier change names
    // it with the generation it had.
    uint32_t generation = 0;
    bool looked_up = false;
    std::vector<SetRead> reads;
    size_t compact_at = 0;  // the size at which the thread's earlier reads are dropped
  };
  // A change made before: from a set (or a lone read's record) by a read's record.
  struct Change {
    uint32_t from = 0;
    uint32_t from_generation = 0;
    uint32_t record = 0;
    uint32_t to = 0;
    uint32_t to_generation = 0;
    bool used = false;
  };

  uint32_t allocate(size_t references);
  void add(Set& s, const SetRead& read);
  void compact(Set& s);
  Change& change(uint32_t from, uint32_t from_generation, uint32_t record);
  // Whether a change found is the one asked for and leads to its set as it was then.
  bool leads(const Change& c, uint32_t from, uint32_t from_generation, uint32_t record) const;
  uint32_t remember(Change& c, uint32_t from, uint32_t from_generation, uint32_t record, uint32_t to);

  std::vector<Set> sets_;
  std::vector<uint32_t> free_;
  std::vector<Change> changes_;  // open addressing; forgotten all at once when half full
  size_t changes_used_ = 0;
  std::vector<uint64_t> seen_;  // compact's table of the threads seen
  std::function<bool(uint32_t)> sealed_;
};

}  // namespace hostgpu::detail
