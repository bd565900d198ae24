#include "memory/thread_storage.h"

#include <cxxabi.h>
#include <link.h>
#include <sanitizer/asan_interface.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "executor/execution_state.h"
#include "hostgpu/device_cluster.h"  // poison_byte

namespace hostgpu::detail {

thread_local const void* tls_probe = nullptr;

const ProgramTls& program_tls() {
  static const ProgramTls tls = [] {
    ProgramTls found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& header = info->dlpi_phdr[i];
            if (header.p_type != PT_TLS) continue;
            auto* t = static_cast<ProgramTls*>(out);
            const size_t align = header.p_align == 0 ? 1 : header.p_align;
            t->bytes = (header.p_memsz + align - 1) / align * align;
            t->memory = header.p_memsz;
            t->initialised = header.p_filesz;
          }
          return 1;  // the program is the first object
        },
        &found);
    return found;
  }();
  return tls;
}

namespace {

void fill(unsigned char* begin, unsigned char* end, unsigned char byte) {
  if (begin < end) std::memset(begin, byte, static_cast<size_t>(end - begin));
}

// The zero-initialised part of the calling host thread's program block.
struct ZeroedTls {
  unsigned char* begin;
  unsigned char* end;
};

ZeroedTls zeroed_tls() {
  const ProgramTls& tls = program_tls();
  auto* block = static_cast<unsigned char*>(__builtin_thread_pointer()) - tls.bytes;
  return ZeroedTls{block + tls.initialised, block + tls.memory};
}

// Sets up the executor's own lazily initialised thread-local state (the
// constant-read cache, the dynamic shared buffer's initialisation guard, the
// unset registers' buffer, the running block, the fiber switch's records)
// and returns its objects.
std::vector<std::pair<const void*, size_t>> set_up_executor_tls() {
  std::vector<std::pair<const void*, size_t>> objects;
  size_t cache_bytes = 0;
  const void* cache = constant_read_cache(&cache_bytes);
  objects.emplace_back(cache, cache_bytes);
  size_t fill_bytes = 0;
  const void* fill = unset_register_buffer(&fill_bytes);
  objects.emplace_back(fill, fill_bytes);
  running_block_storage(&objects);
  host_thread_shared_buffer();
  fiber_thread_state(&objects);
  return objects;
}

// Offsets in the zero-initialised part that setting the executor's state up
// writes (its objects and guards): poisoning spares them. Found once, on a
// fresh host thread, by comparing the part before and after.
std::vector<bool> find_spared_tls() {
  std::vector<bool> written;
  std::thread fresh([&written] {
    const ZeroedTls tls = zeroed_tls();
    const std::vector<unsigned char> before(tls.begin, tls.end);
    const auto objects = set_up_executor_tls();
    written.assign(before.size(), false);
    for (size_t i = 0; i < before.size(); ++i) written[i] = tls.begin[i] != before[i];
    for (const auto& [address, bytes] : objects) {
      const auto* first = static_cast<const unsigned char*>(address);
      for (const unsigned char* at = first; at < first + bytes; ++at) {
        if (at >= tls.begin && at < tls.end) written[static_cast<size_t>(at - tls.begin)] = true;
      }
    }
  });
  fresh.join();
  return written;
}

// The stretches of the zero-initialised part that poisoning fills (offsets,
// end exclusive): all but the spared bytes, found once.
struct PoisonRuns {
  size_t bytes = 0;
  std::vector<std::pair<size_t, size_t>> runs;
};

const PoisonRuns& poison_runs() {
  static const PoisonRuns runs = [] {
    const std::vector<bool> spared = find_spared_tls();
    PoisonRuns found;
    found.bytes = spared.size();
    size_t run = 0;  // start of the current stretch to poison
    for (size_t i = 0; i <= spared.size(); ++i) {
      if (i == spared.size() || spared[i]) {
        if (i > run) found.runs.emplace_back(run, i);
        run = i + 1;
      }
    }
    return found;
  }();
  return runs;
}

}  // namespace

void clear_stale_shadow() {
  const size_t bytes = program_tls().bytes;
  ASAN_UNPOISON_MEMORY_REGION(static_cast<unsigned char*>(__builtin_thread_pointer()) - bytes, bytes);
}

void poison_thread_storage() {
  const ZeroedTls tls = zeroed_tls();
  const auto* probe = reinterpret_cast<const unsigned char*>(&tls_probe);
  if (probe < tls.begin || probe >= tls.end) return;
  // A C++ runtime linked into the program would keep its exception state here.
  const auto* exceptions = reinterpret_cast<const unsigned char*>(abi::__cxa_get_globals());
  if (exceptions >= tls.begin && exceptions < tls.end) return;
  const PoisonRuns& runs = poison_runs();
  if (runs.bytes != static_cast<size_t>(tls.end - tls.begin)) return;
  set_up_executor_tls();
  for (const auto& [first, end] : runs.runs) fill(tls.begin + first, tls.begin + end, poison_byte);
}

}  // namespace hostgpu::detail
