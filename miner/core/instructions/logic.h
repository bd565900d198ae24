#pragma once
// Three-input logic (lop3): the XOR of three words in one instruction, in
// the grouping the caller writes. Part of the instruction layer: include
// "core/device_instructions.h", not this header.
//
// A plain a ^ b ^ c is one instruction too, but the compiler regroups a long
// XOR expression as it likes (by where its operands come from); a chain of
// these keeps every step after the one before it, so a value that joins at
// the chain's start gates every step (blackwell_two_sm_mma.h).
#include <cstdint>

namespace device_instructions {

// lop3's look-up table of a ^ b ^ c: the function applied to the operands'
// own tables 0xF0, 0xCC and 0xAA.
constexpr uint32_t kXor3Table = 0xF0u ^ 0xCCu ^ 0xAAu;
static_assert(kXor3Table == 0x96u, "lop3's table of a three-input XOR");

KORVATH_DEVICE_INSTRUCTION uint32_t xor3(uint32_t a, uint32_t b, uint32_t c) {
#if defined(KORVATH_FLAVOUR_CUDA) && defined(__CUDA_ARCH__)
  uint32_t d;
  asm("lop3.b32 %0, %1, %2, %3, 0x96;" : "=r"(d) : "r"(a), "r"(b), "r"(c));
  return d;
#else
  return a ^ b ^ c;
#endif
}

}  // namespace device_instructions
