#pragma once
// A block's shared memory as the GPU lays it out, by offset in its shared
// window (the addresses descriptors, bulk copies and `cvta.to.shared` give):
//   - from compute capability 9.0 on, the system's kilobyte at the start;
//   - the kernel's static shared memory (its footprint's bytes): on the host
//     device korvath_static_shared's array first, as nvcc places a kernel's
//     one static array; the kernel's other static variables are kept by the
//     host thread elsewhere, so their bytes here back nothing;
//   - the dynamic shared memory the launch asks for, 16-byte aligned after
//     the static bytes (nvcc's `extern __shared__` alignment);
//   - nothing beyond: the block's allocation ends there.
// The declared objects are those regions; a bulk copy's box and an MMA
// operand must each lie inside one of them.
#include <cstddef>
#include <string>
#include <vector>

namespace hostgpu::detail {

struct SharedLayout {
  size_t reserved = 0;        // the system's bytes at the window's start
  size_t static_bytes = 0;    // the kernel's static shared memory, from `reserved` on
  size_t dynamic_offset = 0;  // where the dynamic shared memory starts
  size_t dynamic_bytes = 0;
  size_t bytes() const { return dynamic_offset + dynamic_bytes; }  // the block's allocation
};

SharedLayout shared_layout(int compute_capability, size_t static_bytes, size_t dynamic_bytes);

// A region of the window: its name, its size in words, where it lies, and
// whether a kernel object the host device keeps lies there
// (korvath_static_shared's array, the dynamic shared memory).
struct SharedRegion {
  std::string name;
  std::string size;
  size_t first = 0;
  size_t end = 0;  // past its last byte; SIZE_MAX past the allocation
  bool backed = false;
};

// The region holding window offset `offset` (past the allocation: the
// region from its end on, named so). `claimed`: the bytes of
// korvath_static_shared the kernel took (0: none yet).
SharedRegion shared_region_at(const SharedLayout& layout, size_t claimed, size_t offset);

// Why `bytes` bytes from window offset `first`, which `what` (a bulk copy's
// box, an MMA operand) reaches as one object, do not lie in one backed
// region, naming both regions and the offset; empty when they do.
std::string shared_extent_fault(const SharedLayout& layout, size_t claimed, size_t first, size_t bytes,
                                const std::string& what);

// The window offsets no kernel object backs and no access may change:
// the system's kilobyte and the bytes past the allocation up to the next
// kilobyte (whole pages beyond are guarded).
struct WindowRange {
  size_t first;
  size_t end;
};
std::vector<WindowRange> unbacked_ranges(const SharedLayout& layout);

}  // namespace hostgpu::detail
