#include "ordering/race_checker.h"

#include <algorithm>
#include <mutex>

#include "executor/block.h"
#include "executor/grid_run.h"

namespace hostgpu::detail {
namespace {

// A read state naming a set of reads (read_sets_), not one record.
constexpr uint32_t kReadSet = 0x80000000u;

std::string triple(uint3 v) {
  return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + "," + std::to_string(v.z) + ")";
}

const char* verb(AccessKind kind, bool past) {
  switch (kind) {
    case AccessKind::load: return past ? "read" : "reads";
    case AccessKind::store: return past ? "wrote" : "writes";
    case AccessKind::async_copy:
    case AccessKind::counted_copy: return past ? "issued a cp.async into" : "issues a cp.async into";
    case AccessKind::bulk_copy: return past ? "issued a bulk copy into" : "issues a bulk copy into";
  }
  return "";
}

// Record tables kept for the launches to come: their memory stays mapped,
// not faulted in again launch after launch.
struct SpareRecords {
  std::mutex mutex;
  std::vector<std::vector<AccessRecord>> tables;
};
SpareRecords& spare_records() {
  static SpareRecords* instance = new SpareRecords;  // never destroyed: launches may run until the process ends
  return *instance;
}
constexpr size_t kSpareRecords = size_t{1} << 22;

std::vector<AccessRecord> take_records() {
  SpareRecords& s = spare_records();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.tables.empty()) return {};
  std::vector<AccessRecord> records = std::move(s.tables.back());
  s.tables.pop_back();
  return records;
}

void give_back(std::vector<AccessRecord> records) {
  if (records.capacity() > kSpareRecords) return;
  records.clear();
  SpareRecords& s = spare_records();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.tables.push_back(std::move(records));
}

unsigned threads_of(const dim3& d) { return d.x * d.y * d.z; }

}  // namespace

RaceChecker::RaceChecker(GridRun& grid)
    : grid_(grid),
      threads_per_block_(threads_of(grid.launch().block)),
      records_(take_records()),
      read_sets_([&grid](uint32_t cluster) { return grid.sealed(cluster); }),
      cache_(kCachedThreads) {
  records_.emplace_back();  // 0: none
}

RaceChecker::~RaceChecker() { give_back(std::move(records_)); }

void RaceChecker::resume(const CheckedThread& running) { running_ = running; }

// One record serves every access of a thread of one kind at a site while
// its own clock stands (or, for a copy's landing, with one stamp): they are
// ordered alike. The thread's latest few are kept to be found again.
uint32_t RaceChecker::record_for(AccessKind kind, const char* site, OrderStamp stamp) {
  CachedRecords& cached = cache_[running_.id % kCachedThreads];
  for (const CachedRecord& c : cached.entries) {
    if (c.record != 0 && c.site == site && c.kind == kind && c.stamp.component == stamp.component &&
        c.stamp.value == stamp.value) {
      const AccessRecord& r = records_[c.record];
      if (r.cluster == running_.cluster && r.thread == running_.id) return c.record;
    }
  }
  records_.push_back(AccessRecord{running_.cluster, running_.id, stamp, kind, site});
  const uint32_t record = static_cast<uint32_t>(records_.size() - 1);
  cached.entries[cached.next++ % kCachedRecords] = CachedRecord{site, kind, stamp, record};
  return record;
}

bool RaceChecker::ordered(uint32_t record) const {
  return running_.order->ordered_after(running_.id, records_[record].stamp);
}

void RaceChecker::release_reads(uint32_t reads, size_t cells) {
  if ((reads & kReadSet) != 0) read_sets_.release(reads & ~kReadSet, cells);
}

// The reads of `cells` equal cells with the running thread's read `record`
// joined: one read ordered before it is subsumed by it; otherwise they form
// a set, where the thread's read replaces its own earlier one.
uint32_t RaceChecker::joined_reads(uint32_t reads, uint32_t record, size_t cells) {
  if (reads == record) return record;
  const SetRead mine{running_.cluster, running_.id, record};
  if ((reads & kReadSet) == 0) {
    if (reads == 0 || ordered(reads)) return record;
    const AccessRecord& other = records_[reads];
    return kReadSet | read_sets_.pair(SetRead{other.cluster, other.thread, reads}, mine, cells);
  }
  return kReadSet | read_sets_.join(reads & ~kReadSet, mine, cells);
}

AccessCell RaceChecker::after_load(AccessCell cell, uint32_t record, size_t cells) {
  if (cell.write != 0 && !ordered(cell.write)) conflict(cell.write, record, "read after write");
  cell.read = joined_reads(cell.read, record, cells);
  return cell;
}

AccessCell RaceChecker::after_store(AccessCell cell, uint32_t record, size_t cells) {
  if (cell.write != 0 && !ordered(cell.write)) conflict(cell.write, record, "write after write");
  if ((cell.read & kReadSet) != 0) {
    read_sets_.any_of(cell.read & ~kReadSet, [&](uint32_t read) {
      if (ordered(read)) return false;
      conflict(read, record, "write after read");
      return true;
    });
  } else if (cell.read != 0 && !ordered(cell.read)) {
    conflict(cell.read, record, "write after read");
  }
  release_reads(cell.read, cells);
  return AccessCell{record, 0};
}

void RaceChecker::apply(ShadowRange& shadow, uintptr_t address, size_t bytes, bool store, uint32_t record) {
  size_t offset = address - shadow.base();
  size_t left = std::min(bytes, shadow.bytes() - offset);
  while (left > 0 && !faulted_) {
    AccessCell* cells = shadow.cells(offset);
    const size_t count = std::min(left, ShadowRange::kPageBytes - offset % ShadowRange::kPageBytes);
    // Runs of equal cells (the bytes of one earlier access) are checked once.
    for (size_t i = 0; i < count;) {
      const AccessCell before = cells[i];
      size_t end = i + 1;
      while (end < count && cells[end] == before) ++end;
      const AccessCell after = store ? after_store(before, record, end - i) : after_load(before, record, end - i);
      if (!(after == before)) std::fill(cells + i, cells + end, after);
      i = end;
    }
    offset += count;
    left -= count;
  }
}

void RaceChecker::overwrite(ShadowRange& shadow, uintptr_t address, size_t bytes, AccessCell cell) {
  size_t offset = address - shadow.base();
  for (size_t left = std::min(bytes, shadow.bytes() - offset); left > 0;) {
    AccessCell* cells = shadow.cells(offset);
    const size_t count = std::min(left, ShadowRange::kPageBytes - offset % ShadowRange::kPageBytes);
    for (size_t i = 0; i < count; ++i) {
      release_reads(cells[i].read, 1);
      cells[i] = cell;
    }
    offset += count;
    left -= count;
  }
}

void RaceChecker::forget(ShadowRange& shadow) {
  shadow.for_each_made([this](const AccessCell& cell) { release_reads(cell.read, 1); });
  shadow.clear();
}

void RaceChecker::access(ShadowRange& shadow, const AccessPlace& place, uintptr_t address, size_t bytes, bool store,
                         const char* site) {
  if (faulted_ || bytes == 0) return;
  place_ = &place;
  address_ = address;
  bytes_ = bytes;
  const OrderStamp now = running_.order->now(running_.id);
  apply(shadow, address, bytes, store, record_for(store ? AccessKind::store : AccessKind::load, site, now));
}

void RaceChecker::copy_issued(ShadowRange& shadow, const AccessPlace& place, uintptr_t address, size_t bytes,
                              AccessKind kind, const char* what, const OrderStamp* completion) {
  if (faulted_ || bytes == 0) return;
  place_ = &place;
  address_ = address;
  bytes_ = bytes;
  apply(shadow, address, bytes, true, record_for(kind, what, running_.order->now(running_.id)));
  if (faulted_) return;
  // In flight: no thread is ordered after its bytes until they land.
  const OrderStamp landing = completion != nullptr ? *completion : OrderStamp{running_.id, UINT32_MAX, running_.cluster};
  overwrite(shadow, address, bytes, AccessCell{record_for(kind, what, landing), 0});
}

void RaceChecker::copy_landed(ShadowRange& shadow, uintptr_t address, size_t bytes, const char* what) {
  if (faulted_ || bytes == 0) return;
  // Landed for the thread that waited: ordered before what it does next.
  const uint32_t landed = record_for(AccessKind::async_copy, what, running_.order->now(running_.id));
  overwrite(shadow, address, bytes, AccessCell{landed, 0});
}

void RaceChecker::copy_counted(ShadowRange& shadow, uintptr_t address, size_t bytes, const char* what,
                               OrderStamp completion) {
  if (faulted_ || bytes == 0) return;
  overwrite(shadow, address, bytes, AccessCell{record_for(AccessKind::counted_copy, what, completion), 0});
}

std::string RaceChecker::thread_text(uint32_t cluster, uint32_t thread) const {
  const dim3 c = grid_.launch().cluster;
  const dim3 b = grid_.launch().block;
  const uint64_t across = grid_.launch().grid.x / c.x;
  const uint64_t down = grid_.launch().grid.y / c.y;
  const unsigned rank = thread / threads_per_block_;
  const unsigned index = thread % threads_per_block_;
  const uint3 block{static_cast<unsigned>(cluster % across) * c.x + rank % c.x,
                    static_cast<unsigned>((cluster / across) % down) * c.y + (rank / c.x) % c.y,
                    static_cast<unsigned>(cluster / (across * down)) * c.z + rank / (c.x * c.y)};
  const uint3 at{index % b.x, (index / b.x) % b.y, index / (b.x * b.y)};
  return "block " + triple(block) + ", thread " + triple(at) + " (warp " + std::to_string(index / 32) + ", lane " +
         std::to_string(index % 32) + ")";
}

void RaceChecker::conflict(uint32_t earlier, uint32_t later, const char* hazard) {
  if (faulted_) return;
  faulted_ = true;
  const AccessRecord& first = records_[earlier];
  const AccessRecord& second = records_[later];
  const auto where = [](const AccessRecord& r) {
    return r.site == nullptr || *r.site == '\0' ? std::string() : std::string(" at ") + r.site;
  };
  std::string text = std::string("a data race (") + hazard + ") on " + std::to_string(bytes_) + " byte" +
                     (bytes_ == 1 ? "" : "s") + " at " + place_->describe(place_->context, address_) + ": " +
                     thread_text(second.cluster, second.thread) + " " + verb(second.kind, false) + " them" +
                     where(second) + ", and " + thread_text(first.cluster, first.thread) + " " +
                     verb(first.kind, true) + " them" + where(first);
  if (first.stamp.value == UINT32_MAX) {
    text += ", still in flight (its issuing thread has not waited for it)";
  } else if (first.kind == AccessKind::bulk_copy) {
    text += ", which lands at the completion of its barrier phase";
  } else if (first.kind == AccessKind::counted_copy) {
    text += ", which lands at the completion of the barrier phase its cp.async.mbarrier.arrive counts in";
  }
  text += "; nothing orders the one before the other";
  running_.block->record_fault(text);
}

}  // namespace hostgpu::detail
