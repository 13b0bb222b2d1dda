// An ordered record of what the core asked of the in-memory machine, so tests can
// check sequences (start-up and termination order, for example).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kw::sim {

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace kw::sim
