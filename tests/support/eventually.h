// Waiting for something a real service does in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace kw::test {

// Polls until ready() holds or the time-out passes; the last answer.
template <class P>
bool eventually(P ready, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

}  // namespace kw::test
