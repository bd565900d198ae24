#include "ordering/access_shadow.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

namespace hostgpu::detail {
namespace {

// Pages kept for the launches to come.
struct SparePages {
  std::mutex mutex;
  std::vector<AccessCell*> pages;
};
SparePages& spare_pages() {
  static SparePages* instance = new SparePages;  // never destroyed: launches may run until the process ends
  return *instance;
}
constexpr size_t kSparePages = 1024;

AccessCell* take_page() {
  {
    SparePages& s = spare_pages();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.pages.empty()) {
      AccessCell* page = s.pages.back();
      s.pages.pop_back();
      return page;
    }
  }
  auto* page = static_cast<AccessCell*>(std::malloc(ShadowRange::kPageBytes * sizeof(AccessCell)));
  if (page == nullptr) throw std::bad_alloc();
  return page;
}

void give_back(AccessCell* page) {
  SparePages& s = spare_pages();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.pages.size() < kSparePages) {
    s.pages.push_back(page);
  } else {
    std::free(page);
  }
}

}  // namespace

ShadowRange::ShadowRange(uintptr_t base, size_t bytes)
    : base_(base), bytes_(bytes), pages_((bytes + kPageBytes - 1) / kPageBytes, nullptr) {}

ShadowRange::~ShadowRange() {
  for (AccessCell* page : pages_) {
    if (page != nullptr) give_back(page);
  }
}

AccessCell* ShadowRange::cells(size_t offset) {
  AccessCell*& page = pages_[offset / kPageBytes];
  if (page == nullptr) {
    page = take_page();
    std::fill(page, page + kPageBytes, AccessCell{});
  }
  return page + offset % kPageBytes;
}

void ShadowRange::clear() {
  for (AccessCell*& page : pages_) {
    if (page == nullptr) continue;
    give_back(page);
    page = nullptr;
  }
}

}  // namespace hostgpu::detail
