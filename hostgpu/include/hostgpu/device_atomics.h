#pragma once
// CUDA's atomic functions for device code run by the executor. They are real
// atomic read-modify-writes on host memory, so they stay correct when kernels
// of several streams or devices run on different host threads at once. Each
// is a point where the GPU may switch warps; one that changes memory wakes
// threads that wait, one that leaves it as it was is a poll (device_sync.h:
// atomic_done).
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "hostgpu/device_sync.h"

namespace hostgpu::detail {

// Shared memory that the running thread's view hides (a bulk copy or a
// peer's store it is not ordered after) holds its real bytes again for an
// atomic: a read-modify-write works on the latest value, not the thread's view.
void uncover_for_atomic(const void* address, size_t bytes);

template <typename T>
T* atomic_target(T* address) {
  uncover_for_atomic(address, sizeof(T));
  return address;
}

template <typename T>
unsigned long long atomic_bits(T value) {
  static_assert(sizeof(T) <= 8, "atomics are at most 8 bytes");
  unsigned long long bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  return bits;
}

// Reports the atomic to the executor and returns the old value; `now` is
// what the address holds after it. CUDA's atomic functions are relaxed
// read-modify-writes at device scope (device_sync.h: strong_access): they
// order nothing without a fence; then a poll or a change (atomic_done).
template <typename T>
T after_atomic(const T* address, T old, T now) {
  strong_access(address, StrongAccess::read_modify_write, MemoryOrder::relaxed, MemoryScope::gpu);
  atomic_done(address, atomic_bits(old), atomic_bits(old) != atomic_bits(now));
  return old;
}

// Integer addition and subtraction as the hardware does them: wrapping.
template <typename T>
T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <typename T>
T wrapping_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

template <typename T>
T atomic_fetch_add(T* address, T value) {
  const T old = __atomic_fetch_add(atomic_target(address), value, __ATOMIC_RELAXED);
  return after_atomic(address, old, wrapping_add(old, value));
}

// Read-modify-write of any trivially copyable value through compare-and-swap
// of its bit pattern (floating-point addition, min/max, wrapping increments).
template <typename T, typename Bits, typename Update>
T atomic_update(T* address, Update update) {
  Bits* bits = reinterpret_cast<Bits*>(atomic_target(address));
  Bits expected = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    T old;
    std::memcpy(&old, &expected, sizeof(T));
    const T next = update(old);
    Bits desired;
    std::memcpy(&desired, &next, sizeof(T));
    if (__atomic_compare_exchange_n(bits, &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      return after_atomic(address, old, next);
    }
  }
}

template <typename T>
T atomic_compare_swap(T* address, T compare, T value) {
  const bool swapped = __atomic_compare_exchange_n(atomic_target(address), &compare, value, false, __ATOMIC_RELAXED,
                                                   __ATOMIC_RELAXED);
  // `compare` now holds the old value whether or not the swap happened.
  return after_atomic(address, compare, swapped ? value : compare);
}

template <typename T>
T atomic_min(T* address, T value) {
  return atomic_update<T, T>(address, [value](T old) { return value < old ? value : old; });
}
template <typename T>
T atomic_max(T* address, T value) {
  return atomic_update<T, T>(address, [value](T old) { return value > old ? value : old; });
}

// The fetch-and-op atomics: the value after them from the old one.
template <typename T>
T after_fetch_sub(T* address, T old, T value) { return after_atomic(address, old, wrapping_sub(old, value)); }
template <typename T>
T after_exchange(T* address, T old, T value) { return after_atomic(address, old, value); }
template <typename T>
T after_fetch_and(T* address, T old, T value) { return after_atomic(address, old, static_cast<T>(old & value)); }
template <typename T>
T after_fetch_or(T* address, T old, T value) { return after_atomic(address, old, static_cast<T>(old | value)); }
template <typename T>
T after_fetch_xor(T* address, T old, T value) { return after_atomic(address, old, static_cast<T>(old ^ value)); }

}  // namespace hostgpu::detail

inline int atomicAdd(int* a, int v) { return ::hostgpu::detail::atomic_fetch_add(a, v); }
inline unsigned atomicAdd(unsigned* a, unsigned v) { return ::hostgpu::detail::atomic_fetch_add(a, v); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return ::hostgpu::detail::atomic_fetch_add(a, v);
}
inline float atomicAdd(float* a, float v) {
  return ::hostgpu::detail::atomic_update<float, unsigned>(a, [v](float old) { return old + v; });
}
inline double atomicAdd(double* a, double v) {
  return ::hostgpu::detail::atomic_update<double, unsigned long long>(a, [v](double old) { return old + v; });
}

inline int atomicSub(int* a, int v) {
  return ::hostgpu::detail::after_fetch_sub(
      a, __atomic_fetch_sub(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned atomicSub(unsigned* a, unsigned v) {
  return ::hostgpu::detail::after_fetch_sub(
      a, __atomic_fetch_sub(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}

inline int atomicExch(int* a, int v) {
  return ::hostgpu::detail::after_exchange(
      a, __atomic_exchange_n(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned atomicExch(unsigned* a, unsigned v) {
  return ::hostgpu::detail::after_exchange(
      a, __atomic_exchange_n(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned long long atomicExch(unsigned long long* a, unsigned long long v) {
  return ::hostgpu::detail::after_exchange(
      a, __atomic_exchange_n(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline float atomicExch(float* a, float v) {
  return ::hostgpu::detail::atomic_update<float, unsigned>(a, [v](float) { return v; });
}

inline int atomicMin(int* a, int v) { return ::hostgpu::detail::atomic_min(a, v); }
inline unsigned atomicMin(unsigned* a, unsigned v) { return ::hostgpu::detail::atomic_min(a, v); }
inline long long atomicMin(long long* a, long long v) { return ::hostgpu::detail::atomic_min(a, v); }
inline unsigned long long atomicMin(unsigned long long* a, unsigned long long v) {
  return ::hostgpu::detail::atomic_min(a, v);
}
inline int atomicMax(int* a, int v) { return ::hostgpu::detail::atomic_max(a, v); }
inline unsigned atomicMax(unsigned* a, unsigned v) { return ::hostgpu::detail::atomic_max(a, v); }
inline long long atomicMax(long long* a, long long v) { return ::hostgpu::detail::atomic_max(a, v); }
inline unsigned long long atomicMax(unsigned long long* a, unsigned long long v) {
  return ::hostgpu::detail::atomic_max(a, v);
}

// ((old >= limit) ? 0 : old + 1) and (((old == 0) || (old > limit)) ? limit : old - 1).
inline unsigned atomicInc(unsigned* a, unsigned limit) {
  return ::hostgpu::detail::atomic_update<unsigned, unsigned>(
      a, [limit](unsigned old) { return old >= limit ? 0u : old + 1u; });
}
inline unsigned atomicDec(unsigned* a, unsigned limit) {
  return ::hostgpu::detail::atomic_update<unsigned, unsigned>(
      a, [limit](unsigned old) { return (old == 0u || old > limit) ? limit : old - 1u; });
}

inline int atomicCAS(int* a, int compare, int v) { return ::hostgpu::detail::atomic_compare_swap(a, compare, v); }
inline unsigned atomicCAS(unsigned* a, unsigned compare, unsigned v) {
  return ::hostgpu::detail::atomic_compare_swap(a, compare, v);
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long compare, unsigned long long v) {
  return ::hostgpu::detail::atomic_compare_swap(a, compare, v);
}
inline unsigned short atomicCAS(unsigned short* a, unsigned short compare, unsigned short v) {
  return ::hostgpu::detail::atomic_compare_swap(a, compare, v);
}

inline int atomicAnd(int* a, int v) {
  return ::hostgpu::detail::after_fetch_and(
      a, __atomic_fetch_and(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned atomicAnd(unsigned* a, unsigned v) {
  return ::hostgpu::detail::after_fetch_and(
      a, __atomic_fetch_and(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned long long atomicAnd(unsigned long long* a, unsigned long long v) {
  return ::hostgpu::detail::after_fetch_and(
      a, __atomic_fetch_and(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline int atomicOr(int* a, int v) {
  return ::hostgpu::detail::after_fetch_or(
      a, __atomic_fetch_or(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned atomicOr(unsigned* a, unsigned v) {
  return ::hostgpu::detail::after_fetch_or(
      a, __atomic_fetch_or(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned long long atomicOr(unsigned long long* a, unsigned long long v) {
  return ::hostgpu::detail::after_fetch_or(
      a, __atomic_fetch_or(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline int atomicXor(int* a, int v) {
  return ::hostgpu::detail::after_fetch_xor(
      a, __atomic_fetch_xor(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned atomicXor(unsigned* a, unsigned v) {
  return ::hostgpu::detail::after_fetch_xor(
      a, __atomic_fetch_xor(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
inline unsigned long long atomicXor(unsigned long long* a, unsigned long long v) {
  return ::hostgpu::detail::after_fetch_xor(
      a, __atomic_fetch_xor(::hostgpu::detail::atomic_target(a), v, __ATOMIC_RELAXED), v);
}
