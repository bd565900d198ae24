#include "memory/shared_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace hostgpu::detail {
namespace {

// Every guard in the process: one per resident block of every running launch.
constexpr int kEntries = 1024;
struct Entry {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
};
Entry entries[kEntries];

// Initialised to a value that is no address, so that it lies in the part of
// the thread-local block that poisoning spares.
constexpr uintptr_t kNoHit = 1;
thread_local uintptr_t guard_hit = kNoHit;
struct sigaction previous_action;

void open_pages(uintptr_t begin, uintptr_t end) {
  mprotect(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE);
}

void on_fault(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Entry& entry : entries) {
    if (!entry.used.load(std::memory_order_acquire)) continue;
    const uintptr_t begin = entry.begin.load(std::memory_order_acquire);
    const uintptr_t end = entry.end.load(std::memory_order_acquire);
    if (at < begin || at >= end) continue;
    open_pages(begin, end);
    if (guard_hit == kNoHit) guard_hit = at;
    return;
  }
  // Not a guard: the fault is someone else's. Put their handling back and
  // let the access fault again.
  (void)signal;
  (void)context;
  sigaction(SIGSEGV, &previous_action, nullptr);
}

// False when the handler cannot be installed: blocks then go unguarded.
bool install_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, &previous_action) == 0;
  }();
  return installed;
}

uintptr_t page_size() {
  static const uintptr_t bytes = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

}  // namespace

void SharedGuard::protect(unsigned char* begin, unsigned char* end) {
  release();
  const uintptr_t page = page_size();
  const uintptr_t first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(end) / page * page;
  if (first >= last || !install_handler()) return;
  for (int i = 0; i < kEntries; ++i) {
    bool expected = false;
    if (!entries[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    entries[i].begin.store(first, std::memory_order_release);
    entries[i].end.store(last, std::memory_order_release);
    entry_ = i;
    break;
  }
  if (entry_ < 0) return;  // more guards than entries: this block goes unguarded
  begin_ = first;
  end_ = last;
  if (mprotect(reinterpret_cast<void*>(first), last - first, PROT_NONE) != 0) release();
}

void SharedGuard::release() {
  if (entry_ < 0) return;
  open_pages(begin_, end_);
  entries[entry_].begin.store(0, std::memory_order_release);
  entries[entry_].end.store(0, std::memory_order_release);
  entries[entry_].used.store(false, std::memory_order_release);
  entry_ = -1;
  begin_ = 0;
  end_ = 0;
}

uintptr_t take_guard_hit() {
  const uintptr_t hit = guard_hit;
  guard_hit = kNoHit;
  return hit == kNoHit ? 0 : hit;
}

}  // namespace hostgpu::detail
