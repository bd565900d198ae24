#pragma once
// The B300 kernel's shared layouts, as its TMA boxes land: a K-major tile of
// 128 bfloat16 values of K per row (two boxes of 64, 128 bytes a row each),
// in 16-value MMA steps, for A's 128 rows and B's 64. The 128-byte swizzle
// moves each 16-byte chunk of a row to chunk (chunk XOR row mod 8): on the
// shared-memory byte address that is Swizzle<3, 4, 3>, which CuTe applies to
// the address of a bfloat16 element as the smem_ptr_flag says (counted in
// 2-byte elements it would be Swizzle<3, 3, 3>).
#include <cute/tensor.hpp>

namespace vexal_blackwell_b300 {

using SharedLayoutA = cute::ComposedLayout<
    cute::Swizzle<3, 4, 3>, cute::smem_ptr_flag_bits<16>,
    cute::Layout<cute::Shape<cute::Shape<cute::_128, cute::_16>, cute::_1, cute::Shape<cute::_4, cute::_2>>,
                 cute::Stride<cute::Stride<cute::_64, cute::_1>, cute::_0, cute::Stride<cute::_16, cute::Int<8192>>>>>;
using SharedLayoutB = cute::ComposedLayout<
    cute::Swizzle<3, 4, 3>, cute::smem_ptr_flag_bits<16>,
    cute::Layout<cute::Shape<cute::Shape<cute::_64, cute::_16>, cute::_1, cute::Shape<cute::_4, cute::_2>>,
                 cute::Stride<cute::Stride<cute::_64, cute::_1>, cute::_0, cute::Stride<cute::_16, cute::Int<4096>>>>>;

}  // namespace vexal_blackwell_b300
