#include "memory/proxy_shadow.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "hostgpu/device_cluster.h"

namespace hostgpu::detail {
namespace {
// A look compares spans whole first, then the chunks of a span that
// differs, then the bytes of a chunk that differs: most looks find little.
constexpr size_t kSpan = 4096;
constexpr size_t kChunk = 256;
constexpr size_t kUnit = 16;  // an MMA reads operands in whole 16-byte units

}  // namespace

void ProxyShadow::watch(unsigned char* base, size_t bytes, unsigned char start_fill) {
  base_ = base;
  bytes_ = bytes;
  start_fill_ = start_fill;
  operands_.cover(base, bytes);
}

bool ProxyShadow::watches(const void* address) const {
  const auto* at = static_cast<const unsigned char*>(address);
  return at >= base_ && at < base_ + bytes_;
}

void ProxyShadow::start(const HappensBefore& order) {
  active_ = true;
  order_ = &order;
  seen_.assign(base_, base_ + bytes_);
  writer_.assign(bytes_, none);
  last_writer_.assign(bytes_, none);
  for (size_t i = 0; i < bytes_; ++i) {
    if (seen_[i] != start_fill_) writer_[i] = unknown;
  }
}

uint32_t ProxyShadow::record(const StorePoint& at) {
  const uint32_t thread = at.stamp.component;
  if (last_store_.size() <= thread) last_store_.resize(thread + 1, 0);
  uint32_t& last = last_store_[thread];
  // A thread's stores between two of its releases share one record.
  if (last == 0 || stores_[last - 1].stamp.value != at.stamp.value) {
    stores_.push_back(at);
    last = static_cast<uint32_t>(stores_.size());
  }
  return last;
}

void ProxyShadow::take_store(size_t i, uint32_t writer, const StorePoint& at, size_t* checked_unit) {
  seen_[i] = base_[i];
  writer_[i] = writer;
  last_writer_[i] = writer;
  if (store_into_held_ != nullptr || i / kUnit == *checked_unit) return;
  *checked_unit = i / kUnit;
  if (!held_.empty() && held_[*checked_unit] != 0) {
    store_into_held_ = base_ + i;
    store_into_in_flight_ = true;
  } else if (operands_.watched(*checked_unit) && !operands_.unit_ordered(*checked_unit, *order_, at.stamp.component)) {
    store_into_held_ = base_ + i;
    store_into_in_flight_ = false;
  }
}

void ProxyShadow::look_at(size_t first, size_t end, const StorePoint& at) {
  for (size_t span = first; span < end; span += kSpan) {
    const size_t span_end = std::min(span + kSpan, end);
    if (std::memcmp(base_ + span, seen_.data() + span, span_end - span) == 0) continue;
    for (size_t chunk = span; chunk < span_end; chunk += kChunk) {
      const size_t length = std::min(kChunk, span_end - chunk);
      if (std::memcmp(base_ + chunk, seen_.data() + chunk, length) == 0) continue;
      const uint32_t writer = record(at);
      size_t checked_unit = SIZE_MAX;  // the unit last checked against the operand watch
      for (size_t i = chunk; i < chunk + length; ++i) {
        if (base_[i] != seen_[i]) take_store(i, writer, at, &checked_unit);
      }
    }
  }
}

void ProxyShadow::look_at_hidden(size_t first, size_t end, const StorePoint& at) {
  static const std::vector<unsigned char> poison(kSpan, poison_byte);
  for (size_t span = first; span < end; span += kSpan) {
    const size_t span_end = std::min(span + kSpan, end);
    if (std::memcmp(base_ + span, poison.data(), span_end - span) == 0) continue;
    for (size_t chunk = span; chunk < span_end; chunk += kChunk) {
      const size_t length = std::min(kChunk, span_end - chunk);
      if (std::memcmp(base_ + chunk, poison.data(), length) == 0) continue;
      size_t checked_unit = SIZE_MAX;
      for (size_t i = chunk; i < chunk + length; ++i) {
        if (base_[i] != poison_byte && base_[i] != seen_[i]) take_store(i, record(at), at, &checked_unit);
      }
    }
  }
}

void ProxyShadow::attribute(const StorePoint& at, const std::vector<std::pair<size_t, size_t>>& hidden) {
  if (!active_) return;
  size_t next = 0;
  for (const auto& [first, end] : hidden) {
    look_at(next, first, at);
    look_at_hidden(first, end, at);
    next = end;
  }
  look_at(next, bytes_, at);
}

void ProxyShadow::fence(const StorePoint& now, const HappensBefore& order, unsigned id) {
  attribute(now);
  std::vector<bool> ordered(stores_.size());
  for (size_t s = 0; s < stores_.size(); ++s) ordered[s] = order.ordered_after(id, stores_[s].stamp);
  for (uint32_t& writer : writer_) {
    if (writer == unknown || (writer != none && ordered[writer - 1])) writer = none;
  }
}

bool ProxyShadow::clamp(const void* address, size_t bytes, size_t* first, size_t* end) const {
  const auto* at = static_cast<const unsigned char*>(address);
  if (at + bytes <= base_ || at >= base_ + bytes_) return false;
  *first = at < base_ ? 0 : static_cast<size_t>(at - base_);
  *end = std::min(bytes_, static_cast<size_t>(at + bytes - base_));
  return true;
}

bool ProxyShadow::unfenced(const void* address, size_t bytes, size_t* offset, uint32_t* writer) const {
  size_t first = 0;
  size_t end = 0;
  if (!active_ || !clamp(address, bytes, &first, &end)) return false;
  const auto* at = static_cast<const unsigned char*>(address);
  for (size_t i = first; i < end; ++i) {
    if (writer_[i] != none) {
      *offset = i - static_cast<size_t>(at - base_);
      *writer = writer_[i] == unknown ? unknown : stores_[writer_[i] - 1].stamp.component + 1;
      return true;
    }
  }
  return false;
}

void ProxyShadow::unordered_stores(const HappensBefore& order, unsigned id,
                                   std::vector<std::pair<size_t, size_t>>* ranges) const {
  if (!active_) return;
  std::vector<bool> ordered(stores_.size());
  bool any = false;
  for (size_t s = 0; s < stores_.size(); ++s) {
    ordered[s] = order.ordered_after(id, stores_[s].stamp);
    any = any || !ordered[s];
  }
  if (!any) return;
  for (size_t i = 0; i < bytes_; ++i) {
    const uint32_t writer = last_writer_[i];
    if (writer == none || ordered[writer - 1]) continue;
    if (!ranges->empty() && ranges->back().second == i) {
      ranges->back().second = i + 1;
    } else {
      ranges->emplace_back(i, i + 1);
    }
  }
}

void ProxyShadow::async_wrote(const void* address, size_t bytes) {
  size_t first = 0;
  size_t end = 0;
  if (!active_ || !clamp(address, bytes, &first, &end)) return;
  std::memcpy(seen_.data() + first, base_ + first, end - first);
  std::fill(writer_.begin() + static_cast<std::ptrdiff_t>(first), writer_.begin() + static_cast<std::ptrdiff_t>(end), none);
  std::fill(last_writer_.begin() + static_cast<std::ptrdiff_t>(first),
            last_writer_.begin() + static_cast<std::ptrdiff_t>(end), none);
}

void ProxyShadow::hold(const void* address, size_t bytes) {
  size_t first = 0;
  size_t end = 0;
  if (bytes == 0 || !clamp(address, bytes, &first, &end)) return;
  if (held_.empty()) held_.assign((bytes_ + kUnit - 1) / kUnit, 0);
  for (size_t unit = first / kUnit; unit <= (end - 1) / kUnit; ++unit) ++held_[unit];
}

void ProxyShadow::release(const void* address, size_t bytes) {
  size_t first = 0;
  size_t end = 0;
  if (bytes == 0 || held_.empty() || !clamp(address, bytes, &first, &end)) return;
  for (size_t unit = first / kUnit; unit <= (end - 1) / kUnit; ++unit) {
    if (held_[unit] != 0) --held_[unit];
  }
}

const unsigned char* ProxyShadow::held_in(const void* address, size_t bytes) const {
  size_t first = 0;
  size_t end = 0;
  if (bytes == 0 || held_.empty() || !clamp(address, bytes, &first, &end)) return nullptr;
  for (size_t unit = first / kUnit; unit <= (end - 1) / kUnit; ++unit) {
    if (held_[unit] != 0) return base_ + std::max(first, unit * kUnit);
  }
  return nullptr;
}

const unsigned char* ProxyShadow::take_store_into_held(bool* in_flight) {
  *in_flight = store_into_in_flight_;
  return std::exchange(store_into_held_, nullptr);
}

}  // namespace hostgpu::detail
