#include "ordering/read_sets.h"

#include <algorithm>
#include <utility>

namespace hostgpu::detail {
namespace {

// A change's `from` when it starts from a lone read: its record, a generation no set has.
constexpr uint32_t kLoneRead = UINT32_MAX;
constexpr uint32_t kSet = 0x80000000u;
constexpr size_t kFew = 16;
// No thread: a cluster index no launch reaches.
constexpr uint64_t kNoThread = ~uint64_t{0};
// Every thread of the sealed clusters, as compact counts them: one.
constexpr uint64_t kSealedThreads = kNoThread - 1;
// Few: the changes that recur are few, and looking them up stays in cache.
constexpr size_t kChanges = size_t{1} << 12;

}  // namespace

ReadSets::ReadSets(std::function<bool(uint32_t cluster)> sealed) : changes_(kChanges), sealed_(std::move(sealed)) {}

uint32_t ReadSets::allocate(size_t references) {
  uint32_t set;
  if (!free_.empty()) {
    set = free_.back();
    free_.pop_back();
  } else {
    sets_.emplace_back();
    set = static_cast<uint32_t>(sets_.size() - 1);
    sets_[set].reads.reserve(kFew);
  }
  sets_[set].references = references;
  sets_[set].compact_at = kFew;
  return set;
}

void ReadSets::add(Set& s, const SetRead& read) {
  if (!s.reads.empty() && s.reads.back().cluster == read.cluster && s.reads.back().thread == read.thread) {
    s.reads.back() = read;  // the thread's later read stands for its earlier one
    return;
  }
  s.reads.push_back(read);
  if (s.reads.size() >= s.compact_at) compact(s);
}

// Each thread's last read appended (the latest in its own order) stands for
// its earlier ones: a write ordered after it is ordered after them; the last
// read of a sealed cluster stands for every sealed cluster's. Found
// from the back through a table of the threads seen, in one pass: a set read
// by every thread of a large grid is compacted often.
void ReadSets::compact(Set& s) {
  size_t slots = kFew;
  while (slots < 2 * s.reads.size()) slots *= 2;
  seen_.assign(slots, kNoThread);
  size_t kept = s.reads.size();
  for (size_t i = s.reads.size(); i-- > 0;) {
    const SetRead read = s.reads[i];
    const uint64_t thread = sealed_(read.cluster) ? kSealedThreads : (uint64_t{read.cluster} << 32) | read.thread;
    size_t at = static_cast<size_t>((thread * 0x9e3779b97f4a7c15ull) >> 32) & (slots - 1);
    while (seen_[at] != kNoThread && seen_[at] != thread) at = (at + 1) & (slots - 1);
    if (seen_[at] == thread) continue;
    seen_[at] = thread;
    s.reads[--kept] = read;
  }
  s.reads.erase(s.reads.begin(), s.reads.begin() + static_cast<std::ptrdiff_t>(kept));
  s.compact_at = std::max(kFew, 2 * s.reads.size());
}

ReadSets::Change& ReadSets::change(uint32_t from, uint32_t from_generation, uint32_t record) {
  uint64_t h = (uint64_t{from} * 0x9e3779b97f4a7c15ull) ^ (uint64_t{from_generation} * 0xbf58476d1ce4e5b9ull) ^
               (uint64_t{record} * 0x94d049bb133111ebull);
  h ^= h >> 31;
  const size_t mask = changes_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Change& c = changes_[i];
    if (!c.used || (c.from == from && c.from_generation == from_generation && c.record == record)) return c;
  }
}

bool ReadSets::leads(const Change& c, uint32_t from, uint32_t from_generation, uint32_t record) const {
  return c.used && c.from == from && c.from_generation == from_generation && c.record == record &&
         sets_[c.to].generation == c.to_generation;
}

uint32_t ReadSets::remember(Change& c, uint32_t from, uint32_t from_generation, uint32_t record, uint32_t to) {
  sets_[to].looked_up = true;
  if (!c.used) {
    if (2 * ++changes_used_ > changes_.size()) {
      // Only a memory of earlier changes: forgotten, it is made again.
      std::fill(changes_.begin(), changes_.end(), Change{});
      changes_used_ = 1;
      Change& fresh = change(from, from_generation, record);
      fresh = Change{from, from_generation, record, to, sets_[to].generation, true};
      return to;
    }
  }
  c = Change{from, from_generation, record, to, sets_[to].generation, true};
  return to;
}

uint32_t ReadSets::pair(const SetRead& first, const SetRead& second, size_t cells) {
  Change& c = change(first.record, kLoneRead, second.record);
  if (leads(c, first.record, kLoneRead, second.record)) {
    sets_[c.to].references += cells;
    return c.to;
  }
  const uint32_t set = allocate(cells);
  sets_[set].reads.push_back(first);
  sets_[set].reads.push_back(second);
  return remember(c, first.record, kLoneRead, second.record, set);
}

uint32_t ReadSets::join(uint32_t set, const SetRead& read, size_t cells) {
  Set& s = sets_[set];
  if (s.references == cells) {
    // Only these cells name it: changed in place, after which no earlier
    // change leads to it or from it.
    if (s.looked_up) {
      ++s.generation;
      s.looked_up = false;
    }
    add(s, read);
    return set;
  }
  const uint32_t from = kSet | set;
  const uint32_t from_generation = s.generation;
  Change& c = change(from, from_generation, read.record);
  s.references -= cells;
  if (leads(c, from, from_generation, read.record)) {
    sets_[c.to].references += cells;
    return c.to;
  }
  s.looked_up = true;
  const uint32_t copy = allocate(cells);
  Set& t = sets_[copy];
  const Set& source = sets_[set];  // allocate may have moved the sets
  t.reads = source.reads;
  // Compacted when it has doubled, not when the set it copies would have
  // been: many cells' copies of one set would each compact it again.
  t.compact_at = std::max(kFew, 2 * t.reads.size());
  add(t, read);
  return remember(c, from, from_generation, read.record, copy);
}

void ReadSets::release(uint32_t set, size_t cells) {
  Set& s = sets_[set];
  s.references -= cells;
  if (s.references != 0) return;
  ++s.generation;
  s.looked_up = false;
  s.reads.clear();
  free_.push_back(set);
}

}  // namespace hostgpu::detail
