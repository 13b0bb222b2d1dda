// The memory the bridge may hold in payloads at once, shared by every connection
// and by the workers that carry requests out.
#pragma once

#include <cstdint>
#include <optional>

#include "base/mutex.h"

namespace kw {

class PayloadBudget {
 public:
  // A share of the budget, given back when it is destroyed. Move-only; the
  // budget must outlive it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

   private:
    friend class PayloadBudget;
    Lease(PayloadBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    void give_back();
    PayloadBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  explicit PayloadBudget(uint64_t limit) : limit_(limit) {}
  PayloadBudget(const PayloadBudget&) = delete;
  PayloadBudget& operator=(const PayloadBudget&) = delete;

  // A lease on `bytes`, or none when that would pass the limit. Any thread.
  std::optional<Lease> reserve(uint64_t bytes) KW_EXCLUDES(lock_);

 private:
  void release(uint64_t bytes) KW_EXCLUDES(lock_);

  const uint64_t limit_;
  Mutex lock_;
  uint64_t held_ KW_GUARDED_BY(lock_) = 0;
};

// The bridge server's budget, kBridgePayloadMemoryBudget. One for the process, so
// that a worker still holding a lease when its server has stopped gives it back to
// the budget it came from.
PayloadBudget& bridge_payload_budget();

}  // namespace kw
