#include "memory/read_view.h"

#include <algorithm>
#include <cstring>

#include "executor/block.h"
#include "executor/cluster.h"
#include "hostgpu/device_atomics.h"
#include "hostgpu/device_cluster.h"

namespace hostgpu::detail {

void CopyLandings::add(size_t first, size_t end, OrderStamp phase) {
  // The bytes are the new copy's now: the older landings keep the rest.
  const size_t count = landings_.size();
  for (size_t i = 0; i < count; ++i) {
    const Landing old = landings_[i];
    if (old.end <= first || old.first >= end) continue;
    if (old.first < first && old.end > end) {
      landings_[i].end = first;
      landings_.push_back(Landing{end, old.end, old.phase});
    } else if (old.first < first) {
      landings_[i].end = first;
    } else if (old.end > end) {
      landings_[i].first = end;
    } else {
      landings_[i].end = landings_[i].first;  // wholly overwritten
    }
  }
  landings_.erase(std::remove_if(landings_.begin(), landings_.end(), [](const Landing& l) { return l.first == l.end; }),
                  landings_.end());
  landings_.push_back(Landing{first, end, phase});
  ++generation_;
}

void CopyLandings::unordered(const HappensBefore& order, unsigned id, std::vector<ByteRange>* ranges) const {
  for (const Landing& l : landings_) {
    if (!order.ordered_after(id, l.phase)) ranges->emplace_back(l.first, l.end);
  }
}

void CopyLandings::retire(const HappensBefore& order, const std::vector<unsigned>& readers) {
  ++generation_;
  landings_.erase(std::remove_if(landings_.begin(), landings_.end(),
                                 [&](const Landing& l) {
                                   return std::all_of(readers.begin(), readers.end(), [&](unsigned id) {
                                     return order.ordered_after(id, l.phase);
                                   });
                                 }),
                  landings_.end());
  retire_at_ = std::max<size_t>(16, 2 * landings_.size());
}

namespace {
// The real byte where the threads left the poison, else what they stored.
// Most hidden bytes are left alone: whole chunks of poison are copied back.
void put_back(unsigned char* memory, const unsigned char* real, size_t bytes) {
  constexpr size_t kChunk = 4096;
  static const std::vector<unsigned char> poison(kChunk, poison_byte);
  for (size_t chunk = 0; chunk < bytes; chunk += kChunk) {
    const size_t length = std::min(kChunk, bytes - chunk);
    if (std::memcmp(memory + chunk, poison.data(), length) == 0) {
      std::memcpy(memory + chunk, real + chunk, length);
      continue;
    }
    for (size_t i = chunk; i < chunk + length; ++i) {
      if (memory[i] == poison_byte) memory[i] = real[i];
    }
  }
}
}  // namespace

void HiddenBytes::show(const std::vector<Span>& spans) {
  // Only the spans that differ change: the bytes of a copy that one thread
  // sees and the next does not, while the copies neither sees stay hidden.
  const auto wanted = [&spans](const Span& span) { return std::find(spans.begin(), spans.end(), span) != spans.end(); };
  size_t kept = 0;
  for (const Stash& s : stashes_) {
    if (wanted(s.span)) {
      stashes_[kept++] = s;
    } else {
      put_back(s.span.at, buffer_.data() + s.offset, s.span.bytes);
    }
  }
  stashes_.resize(kept);
  if (stashes_.empty()) buffer_.clear();
  size_t live = 0;
  for (const Stash& s : stashes_) live += s.span.bytes;
  if (buffer_.size() > 2 * live + (size_t{1} << 16)) {
    // Compacts what the dropped spans left in the buffer.
    std::vector<unsigned char> compact;
    compact.reserve(live);
    for (Stash& s : stashes_) {
      const size_t offset = compact.size();
      compact.insert(compact.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(s.offset),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(s.offset + s.span.bytes));
      s.offset = offset;
    }
    buffer_.swap(compact);
  }
  for (const Span& span : spans) {
    const auto shown = [&span](const Stash& s) { return s.span == span; };
    if (std::any_of(stashes_.begin(), stashes_.begin() + static_cast<std::ptrdiff_t>(kept), shown)) continue;
    stashes_.push_back(Stash{span, buffer_.size()});
    buffer_.insert(buffer_.end(), span.at, span.at + span.bytes);
    std::memset(span.at, poison_byte, span.bytes);
  }
  std::sort(stashes_.begin(), stashes_.end(), [](const Stash& x, const Stash& y) { return x.span.at < y.span.at; });
}

void HiddenBytes::restore() {
  for (const Stash& s : stashes_) put_back(s.span.at, buffer_.data() + s.offset, s.span.bytes);
  stashes_.clear();
  buffer_.clear();
}

void HiddenBytes::uncover(const void* address, size_t bytes) {
  auto* first = static_cast<unsigned char*>(const_cast<void*>(address));
  unsigned char* end = first + bytes;
  std::vector<Stash> kept;
  for (const Stash& s : stashes_) {
    unsigned char* s_end = s.span.at + s.span.bytes;
    if (s_end <= first || s.span.at >= end) {
      kept.push_back(s);
      continue;
    }
    unsigned char* from = std::max(s.span.at, first);
    unsigned char* to = std::min(s_end, end);
    put_back(from, buffer_.data() + s.offset + static_cast<size_t>(from - s.span.at), static_cast<size_t>(to - from));
    if (s.span.at < first) kept.push_back(Stash{Span{s.span.at, static_cast<size_t>(first - s.span.at)}, s.offset});
    if (s_end > end) {
      const size_t offset = s.offset + static_cast<size_t>(end - s.span.at);
      kept.push_back(Stash{Span{end, static_cast<size_t>(s_end - end)}, offset});
    }
  }
  stashes_ = std::move(kept);
}

void HiddenBytes::ranges_in(const unsigned char* base, size_t bytes, std::vector<ByteRange>* ranges) const {
  for (const Stash& s : stashes_) {
    if (s.span.at >= base && s.span.at < base + bytes) {
      const size_t first = static_cast<size_t>(s.span.at - base);
      ranges->emplace_back(first, std::min(bytes, first + s.span.bytes));
    }
  }
}

namespace {

// The cluster threads that may read `owner`'s shared memory and are still running.
std::vector<unsigned> readers_of(BlockRun& owner, const HappensBefore& order) {
  std::vector<unsigned> readers;
  for (unsigned t = 0; t < owner.thread_count(); ++t) {
    if (!owner.returned(t)) readers.push_back(order.id(owner.rank(), t));
  }
  ClusterRun& cluster = owner.cluster();
  for (unsigned id : owner.peer_readers()) {
    const unsigned rank = order.rank_of(id);
    if (cluster.has_block(rank) && !cluster.exited(rank) && !cluster.block(rank).returned(order.thread_of(id))) {
      readers.push_back(id);
    }
  }
  return readers;
}

// Sorts and merges the ranges, and takes the block's mbarrier words out of them.
void merge_without_barrier_words(BlockRun& owner, std::vector<ByteRange>* ranges) {
  std::sort(ranges->begin(), ranges->end());
  std::vector<ByteRange> merged;
  for (const ByteRange& r : *ranges) {
    if (!merged.empty() && r.first < merged.back().second) {  // overlapping; adjacent copies stay apart
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  const auto* base = owner.shadow().base();
  for (const auto& entry : owner.barriers()) {
    const auto* word = static_cast<const unsigned char*>(entry.first);
    if (word < base || word >= base + owner.shadow().size()) continue;
    const size_t first = static_cast<size_t>(word - base);
    const size_t end = first + sizeof(uint64_t);
    const auto overlaps = [first, end](const ByteRange& r) { return r.first < end && first < r.second; };
    if (std::none_of(merged.begin(), merged.end(), overlaps)) continue;
    std::vector<ByteRange> cut;
    for (const ByteRange& r : merged) {
      if (r.second <= first || r.first >= end) {
        cut.push_back(r);
        continue;
      }
      if (r.first < first) cut.emplace_back(r.first, first);
      if (r.second > end) cut.emplace_back(end, r.second);
    }
    merged = std::move(cut);
  }
  *ranges = std::move(merged);
}

}  // namespace

void hide_unordered(BlockRun& block) {
  if (!block.in_fiber() || block.view_depth() != 0) return;
  const unsigned thread = block.running_thread();
  const uint32_t peers = block.mapped_peers(thread);
  HappensBefore* order = cluster_order(block.cluster());
  ViewCache& cache = block.view_cache(thread);
  std::vector<HiddenBytes::Span>& spans = cache.spans;
  if (order == nullptr || (block.copy_landings().empty() && peers == 0)) {
    cache.valid = false;
    spans.clear();
  } else if (peers != 0 || !cache.valid || cache.landings != block.copy_landings().generation() ||
             cache.acquisitions != order->acquisitions(order->id(block.rank(), thread)) ||
             cache.barriers != block.mbarrier_changes()) {
    // A peer's stores move without the block knowing: a mapping thread's
    // view is made every time.
    spans.clear();
    const unsigned id = order->id(block.rank(), thread);
    const auto hide_in = [&](BlockRun& owner, bool peer) {
      CopyLandings& landings = owner.copy_landings();
      if (landings.due_for_retirement()) landings.retire(*order, readers_of(owner, *order));
      std::vector<ByteRange> ranges;
      landings.unordered(*order, id, &ranges);
      if (peer) owner.shadow().unordered_stores(*order, id, &ranges);
      if (ranges.empty()) return;
      merge_without_barrier_words(owner, &ranges);
      for (const ByteRange& r : ranges) {
        spans.push_back(HiddenBytes::Span{owner.shadow().base() + r.first, r.second - r.first});
      }
    };
    hide_in(block, false);
    ClusterRun& cluster = block.cluster();
    for (unsigned rank = 0; rank < cluster.block_count(); ++rank) {
      if (((peers >> rank) & 1u) == 0 || rank == block.rank()) continue;
      if (cluster.has_block(rank) && !cluster.exited(rank)) hide_in(cluster.block(rank), true);
    }
    std::sort(spans.begin(), spans.end(),
              [](const HiddenBytes::Span& x, const HiddenBytes::Span& y) { return x.at < y.at; });
    cache.valid = true;
    cache.landings = block.copy_landings().generation();
    cache.acquisitions = order->acquisitions(id);
    cache.barriers = block.mbarrier_changes();
  }
  block.hidden().show(spans);
}

void reveal(BlockRun& block) { block.hidden().restore(); }

void uncover_for_atomic(const void* address, size_t bytes) {
  BlockRun* block = running_block();
  if (block != nullptr && !block->hidden().empty()) block->hidden().uncover(address, bytes);
}

RealBytes::RealBytes(BlockRun* block) : block_(block) {
  if (block_ != nullptr && block_->view_depth()++ == 0) reveal(*block_);
}

RealBytes::~RealBytes() {
  if (block_ != nullptr && --block_->view_depth() == 0) hide_unordered(*block_);
}

}  // namespace hostgpu::detail
