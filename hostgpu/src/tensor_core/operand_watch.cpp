#include "tensor_core/operand_watch.h"

#include <algorithm>
#include <cstdio>

namespace hostgpu::detail {
namespace {
constexpr size_t kUnit = 16;  // an MMA reads operands in whole 16-byte units
}  // namespace

void OperandWatch::watch(const void* address, size_t bytes, uint32_t issuer,
                         const std::shared_ptr<const MmaCompletion>& completion) {
  const auto* at = static_cast<const unsigned char*>(address);
  if (bytes == 0 || at + bytes <= base_ || at >= base_ + bytes_) return;
  if (units_.empty()) units_.resize((bytes_ + kUnit - 1) / kUnit);
  const size_t first = at < base_ ? 0 : static_cast<size_t>(at - base_);
  const size_t end = std::min(bytes_, static_cast<size_t>(at + bytes - base_));
  for (size_t unit = first / kUnit; unit <= (end - 1) / kUnit; ++unit) {
    std::vector<Watch>& watches = units_[unit];
    const auto same =
        std::find_if(watches.begin(), watches.end(), [issuer](const Watch& w) { return w.issuer == issuer; });
    if (same != watches.end()) {
      same->completion = completion;
    } else {
      watches.push_back(Watch{issuer, completion});
    }
  }
}

namespace {
bool after(const MmaCompletion& completion, const HappensBefore& order, unsigned id) {
  const std::vector<OrderStamp>& points = completion.any_of;
  return std::any_of(points.begin(), points.end(), [&](const OrderStamp& p) { return order.ordered_after(id, p); });
}
}  // namespace

bool OperandWatch::unit_ordered(size_t unit, const HappensBefore& order, unsigned id) const {
  for (const Watch& w : units_[unit]) {
    if (!after(*w.completion, order, id)) return false;
  }
  return true;
}

const unsigned char* OperandWatch::unordered_in(const void* address, size_t bytes, const HappensBefore& order,
                                                unsigned id) const {
  const auto* at = static_cast<const unsigned char*>(address);
  if (bytes == 0 || units_.empty() || at + bytes <= base_ || at >= base_ + bytes_) return nullptr;
  const size_t first = at < base_ ? 0 : static_cast<size_t>(at - base_);
  const size_t end = std::min(bytes_, static_cast<size_t>(at + bytes - base_));
  // A copy's units mostly share their MMAs: each completion is judged once.
  std::vector<const MmaCompletion*> judged;
  for (size_t unit = first / kUnit; unit <= (end - 1) / kUnit; ++unit) {
    for (const Watch& w : units_[unit]) {
      if (std::find(judged.begin(), judged.end(), w.completion.get()) != judged.end()) continue;
      if (!after(*w.completion, order, id)) return base_ + std::max(first, unit * kUnit);
      judged.push_back(w.completion.get());
    }
  }
  return nullptr;
}

std::string operand_write_fault(const std::string& what, const void* at, const std::string& where, bool in_flight) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", at);
  return what + " into shared address " + address + where + ", an operand byte of an MMA in flight" +
         (in_flight ? " (between its issue and its completion)"
                    : " for the writing thread (not ordered after the MMA's completion: no wait of its own on the "
                      "phase or wgmma.wait_group that completes it, nor a barrier after a thread that waited)");
}

}  // namespace hostgpu::detail
