#include "memory/shared_layout.h"

#include <cstdint>

namespace hostgpu::detail {
namespace {

constexpr size_t kSystemBytes = 1024;

size_t round_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

std::string bytes_text(size_t bytes) { return std::to_string(bytes) + " bytes"; }

std::string offsets(size_t first, size_t end) {
  return "window offsets " + std::to_string(first) + " to " + std::to_string(end - 1);
}

}  // namespace

SharedLayout shared_layout(int compute_capability, size_t static_bytes, size_t dynamic_bytes) {
  SharedLayout layout;
  layout.reserved = compute_capability >= 90 ? kSystemBytes : 0;
  layout.static_bytes = static_bytes;
  layout.dynamic_offset = round_up(layout.reserved + static_bytes, 16);
  layout.dynamic_bytes = dynamic_bytes;
  return layout;
}

SharedRegion shared_region_at(const SharedLayout& layout, size_t claimed, size_t offset) {
  const size_t static_first = layout.reserved;
  const size_t static_end = layout.reserved + layout.static_bytes;
  if (offset < static_first) return {"the system's reserved shared memory", bytes_text(static_first), 0, static_first, false};
  if (claimed > 0 && offset < static_first + claimed) {
    return {"korvath_static_shared", bytes_text(claimed), static_first, static_first + claimed, true};
  }
  if (offset < static_end) {
    return {"the kernel's other static shared variables", bytes_text(static_end - static_first - claimed),
            static_first + claimed, static_end, false};
  }
  if (offset < layout.dynamic_offset) {
    return {"the padding before the dynamic shared memory", bytes_text(layout.dynamic_offset - static_end), static_end,
            layout.dynamic_offset, false};
  }
  if (offset < layout.bytes()) {
    return {"dynamic shared memory", bytes_text(layout.dynamic_bytes), layout.dynamic_offset, layout.bytes(), true};
  }
  return {"the end of the block's shared memory allocation", bytes_text(layout.bytes()), layout.bytes(), SIZE_MAX,
          false};
}

std::string shared_extent_fault(const SharedLayout& layout, size_t claimed, size_t first, size_t bytes,
                                const std::string& what) {
  if (bytes == 0) return {};
  const size_t end = first + bytes;
  const SharedRegion start = shared_region_at(layout, claimed, first);
  const std::string where = what + " covers " + offsets(first, end);
  if (start.end == SIZE_MAX) return where + ", which start past " + start.name + " (" + start.size + ")";
  if (!start.backed) {
    return where + ", which start in " + start.name + " (" + start.size + ", " + offsets(start.first, start.end) + ")";
  }
  if (end <= start.end) return {};
  const SharedRegion next = shared_region_at(layout, claimed, start.end);
  return where + ", which run out of " + start.name + " (" + start.size + ", " + offsets(start.first, start.end) +
         ")" + (next.end == SIZE_MAX ? " past " : " into ") + next.name + " (" + next.size + ") at window offset " +
         std::to_string(start.end);
}

std::vector<WindowRange> unbacked_ranges(const SharedLayout& layout) {
  std::vector<WindowRange> ranges;
  if (layout.reserved > 0) ranges.push_back({0, layout.reserved});
  const size_t end = layout.bytes();
  if (round_up(end, kSystemBytes) > end) ranges.push_back({end, round_up(end, kSystemBytes)});
  return ranges;
}

}  // namespace hostgpu::detail
