#pragma once
// What a running thread may read of shared memory. The stand-in cannot see a
// thread's plain loads, so each thread gets a view of its own: while it runs,
// the bytes it may not see yet hold poison and the real bytes wait in a
// stash; when it suspends, or the stand-in itself reads or writes shared
// memory for it, they come back, except where the thread stored meanwhile.
// The bytes a thread may not see yet (by the cluster's happens-before record,
// ordering/happens_before.h, whatever the schedule):
//   - a bulk copy's destination, until the thread is ordered after the
//     completion of the barrier phase that counts the copy (its own wait on
//     the phase, or a barrier after a thread that waited): for the threads
//     of the block and for peers that mapped the block's shared memory;
//   - another block's shared memory, read through an address mapped by
//     mapa, until the thread is ordered after the store that wrote it last.
// mbarrier words are never hidden (the barrier operations keep them). A
// store of the poison byte itself into a hidden byte is taken for none.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ordering/happens_before.h"

namespace hostgpu::detail {

class BlockRun;

using ByteRange = std::pair<size_t, size_t>;  // offsets, end exclusive

// The bulk copies that landed in one block's shared memory, each byte in the
// latest copy that wrote it, until every thread that may read it is ordered
// after the phase that completes it.
class CopyLandings {
 public:
  void add(size_t first, size_t end, OrderStamp phase);
  bool empty() const { return landings_.empty(); }
  // The ranges cluster thread `id` may not see yet.
  void unordered(const HappensBefore& order, unsigned id, std::vector<ByteRange>* ranges) const;
  // Forgets the landings every one of `readers` (cluster threads) is ordered
  // after, once there are enough of them to be worth a look.
  void retire(const HappensBefore& order, const std::vector<unsigned>& readers);
  bool due_for_retirement() const { return landings_.size() >= retire_at_; }
  // Counts the changes: a view made from the landings holds until it moves.
  uint64_t generation() const { return generation_; }

 private:
  struct Landing {
    size_t first;
    size_t end;
    OrderStamp phase;
  };
  std::vector<Landing> landings_;
  size_t retire_at_ = 16;
  uint64_t generation_ = 0;
};


// The hidden bytes of the thread that runs (or ran last) in a block, and
// their real contents. Consecutive threads with the same view keep it: the
// bytes are hidden once, not at every switch.
class HiddenBytes {
 public:
  struct Span {
    unsigned char* at;
    size_t bytes;
    bool operator==(const Span& other) const { return at == other.at && bytes == other.bytes; }
  };
  bool empty() const { return stashes_.empty(); }
  // Shows the view that hides `spans` (sorted, disjoint): nothing to do when
  // it is the one shown; else the real bytes come back and these are hidden.
  void show(const std::vector<Span>& spans);
  // Puts the real bytes back where the threads stored nothing.
  void restore();
  // Puts back the real bytes of [address, address + bytes) now, and leaves
  // them visible until the next view (an atomic reads the real value).
  void uncover(const void* address, size_t bytes);
  // The hidden bytes in [base, base + bytes), as sorted offsets (the stashes
  // are kept in address order).
  void ranges_in(const unsigned char* base, size_t bytes, std::vector<ByteRange>* ranges) const;

 private:
  struct Stash {
    Span span;
    size_t offset;  // of the real bytes in buffer_
  };
  std::vector<Stash> stashes_;
  std::vector<unsigned char> buffer_;  // kept between views, so that a view allocates nothing
};

// A thread's view as last made, and what it was made from: it is made again
// only when one of those moved (most switches between threads change none).
struct ViewCache {
  bool valid = false;
  uint64_t landings = 0;      // the block's CopyLandings generation
  uint64_t acquisitions = 0;  // the thread's, in the cluster's order
  uint64_t barriers = 0;      // the block's mbarrier initialisations and invalidations
  std::vector<HiddenBytes::Span> spans;
};

// The real bytes of shared memory for as long as it lives: the stand-in
// reads or writes them for the running thread (a look at its stores, a copy
// landing, a wait that may order the thread after more). On leaving, the
// thread's view is made again as its order now stands.
class RealBytes {
 public:
  explicit RealBytes(BlockRun* block);
  ~RealBytes();
  RealBytes(const RealBytes&) = delete;
  RealBytes& operator=(const RealBytes&) = delete;

 private:
  BlockRun* block_;
};

// Makes the running thread's view (called on its fiber when it runs on, and
// when what it is ordered after grows).
void hide_unordered(BlockRun& block);
// Restores the real bytes: before anything but the block's threads touches
// its shared memory or a peer's it hides.
void reveal(BlockRun& block);

}  // namespace hostgpu::detail
