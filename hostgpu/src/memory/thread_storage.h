#pragma once
// The program's thread-local storage, where the static `__shared__` variables
// of device code lie: the executor finds it once and, on a hostile device,
// poisons it when a block is set up on a host thread, sparing its own state.
#include <cstddef>

namespace hostgpu::detail {

// Zero-initialised, so it lies in the part of the program's thread-local
// block that poisoning fills: where that part is found.
extern thread_local const void* tls_probe;

// The program's own thread-local block, which holds every static
// `__shared__` variable and the dynamic shared buffer: on x86-64 it ends at
// the thread pointer, at the same offsets in every host thread. Its
// initialised part comes first, the zero-initialised part after it.
struct ProgramTls {
  size_t bytes = 0;       // of the whole block, aligned
  size_t memory = 0;      // of the variables
  size_t initialised = 0; // of the initialised part
};

const ProgramTls& program_tls();

// Under AddressSanitizer the shadow of a reused thread stack, which holds a
// fresh host thread's thread-local block, can still mark it as old frames:
// both its initialised and its zero-initialised part.
void clear_stale_shadow();

// Poisons the zero-initialised thread-local storage of the calling host
// thread, where the static `__shared__` variables are. The executor's own
// state there is set up first and spared, or written before it is read.
// Nothing is poisoned when the block does not lie where it should.
void poison_thread_storage();

}  // namespace hostgpu::detail
