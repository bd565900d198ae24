#pragma once
// Strong 32-bit loads and stores with acquire and release semantics at a
// scope (ld.acquire, st.release): a store that publishes what its thread
// wrote before it, and a load after which the thread sees what the store it
// reads from published, when each one's scope includes the other's thread.
// Part of the instruction layer: include "core/device_instructions.h", not
// this header.
//
// Cluster scope exists from sm_90 on; older images take device scope, which
// includes it. On the host device they order threads by the memory model's
// release and acquire patterns (hostgpu's device_sync.h: strong_access).
#include <cstdint>

#if defined(KORVATH_FLAVOUR_HOST)
#include "hostgpu/device_atomics.h"
#include "hostgpu/device_sync.h"
#endif

namespace device_instructions {

enum class MemoryScope { cta, cluster, gpu, sys };

#if defined(KORVATH_FLAVOUR_HOST)
namespace host_memory_order {
constexpr hostgpu::detail::MemoryScope scope(MemoryScope s) {
  return s == MemoryScope::cta       ? hostgpu::detail::MemoryScope::cta
         : s == MemoryScope::cluster ? hostgpu::detail::MemoryScope::cluster
         : s == MemoryScope::gpu     ? hostgpu::detail::MemoryScope::gpu
                                     : hostgpu::detail::MemoryScope::sys;
}
}  // namespace host_memory_order
#endif

// st.release.<scope>.u32 through a generic address (shared memory of this
// block, of a peer through map_shared_rank, or global memory).
template <MemoryScope kScope>
KORVATH_DEVICE_INSTRUCTION void store_release(uint32_t* address, uint32_t value) {
#if defined(KORVATH_FLAVOUR_CUDA)
  if constexpr (kScope == MemoryScope::cta) {
    asm volatile("st.release.cta.u32 [%0], %1;" ::"l"(address), "r"(value) : "memory");
  } else if constexpr (kScope == MemoryScope::sys) {
    asm volatile("st.release.sys.u32 [%0], %1;" ::"l"(address), "r"(value) : "memory");
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  } else if constexpr (kScope == MemoryScope::cluster) {
    asm volatile("st.release.cluster.u32 [%0], %1;" ::"l"(address), "r"(value) : "memory");
#endif
  } else {
    asm volatile("st.release.gpu.u32 [%0], %1;" ::"l"(address), "r"(value) : "memory");
  }
#else
  uint32_t* target = hostgpu::detail::atomic_target(address);
  const uint32_t old = __atomic_exchange_n(target, value, __ATOMIC_RELAXED);
  hostgpu::detail::strong_access(address, hostgpu::detail::StrongAccess::write, hostgpu::detail::MemoryOrder::release,
                                 host_memory_order::scope(kScope));
  hostgpu::detail::atomic_done(address, old, old != value);
#endif
}

// ld.acquire.<scope>.u32 through a generic address.
template <MemoryScope kScope>
KORVATH_DEVICE_INSTRUCTION uint32_t load_acquire(const uint32_t* address) {
#if defined(KORVATH_FLAVOUR_CUDA)
  uint32_t value;
  if constexpr (kScope == MemoryScope::cta) {
    asm volatile("ld.acquire.cta.u32 %0, [%1];" : "=r"(value) : "l"(address) : "memory");
  } else if constexpr (kScope == MemoryScope::sys) {
    asm volatile("ld.acquire.sys.u32 %0, [%1];" : "=r"(value) : "l"(address) : "memory");
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
  } else if constexpr (kScope == MemoryScope::cluster) {
    asm volatile("ld.acquire.cluster.u32 %0, [%1];" : "=r"(value) : "l"(address) : "memory");
#endif
  } else {
    asm volatile("ld.acquire.gpu.u32 %0, [%1];" : "=r"(value) : "l"(address) : "memory");
  }
  return value;
#else
  const uint32_t* source = hostgpu::detail::atomic_target(const_cast<uint32_t*>(address));
  const uint32_t value = __atomic_load_n(source, __ATOMIC_RELAXED);
  hostgpu::detail::strong_access(address, hostgpu::detail::StrongAccess::read, hostgpu::detail::MemoryOrder::acquire,
                                 host_memory_order::scope(kScope));
  hostgpu::detail::atomic_done(address, value, false);  // a poll, as a load in a wait loop is
  return value;
#endif
}

}  // namespace device_instructions
