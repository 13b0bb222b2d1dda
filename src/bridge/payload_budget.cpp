/*
 * Limits the bytes reserved at one time across threads. reserve hands out a Lease that returns its
 * share when destroyed or overwritten; moving it passes that duty on, so each share is released
 * once.
 */
#include "bridge/payload_budget.h"

#include <utility>

#include "bridge/server_limits.h"

namespace kw {

PayloadBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PayloadBudget::Lease& PayloadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

PayloadBudget::Lease::~Lease() { give_back(); }

void PayloadBudget::Lease::give_back() {
  if (budget_) budget_->release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

std::optional<PayloadBudget::Lease> PayloadBudget::reserve(uint64_t bytes) {
  MutexLock lock(lock_);
  // held_ never exceeds limit_, so the subtraction cannot wrap, while held_ + bytes could. With
  // limit 100 and 70 held, 30 fits and 31 is refused.
  if (bytes > limit_ - held_) return std::nullopt;
  held_ += bytes;
  return Lease(this, bytes);
}

void PayloadBudget::release(uint64_t bytes) {
  MutexLock lock(lock_);
  held_ -= bytes;
}

PayloadBudget& bridge_payload_budget() {
  static PayloadBudget budget(kBridgePayloadMemoryBudget);
  return budget;
}

}  // namespace kw
