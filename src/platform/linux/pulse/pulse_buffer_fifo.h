// The buffers of one audio queue and the two orders they travel in: `queued` (handed
// to the queue with enqueue, oldest first) and `played` (output only: written to the
// server, waiting to go back to the owner through the callback). Fixed capacity, so
// the steady-state path never allocates; one short lock, never held across a callback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "platform/audio.h"

namespace kw::linux_platform {

class PulseBufferFifo {
 public:
  static constexpr size_t kMaxBuffers = 32;

  // A zeroed buffer owned by the fifo; null beyond kMaxBuffers or for capacity 0.
  platform::AudioBuffer* allocate(uint32_t capacity);

  // Appends to `queued`: false for a buffer not allocated here, one already queued,
  // or a byte size beyond its capacity. Takes it out of `played` if it was there.
  bool enqueue(platform::AudioBuffer& buffer);

  platform::AudioBuffer* front_queued();  // null when none
  platform::AudioBuffer* pop_queued();
  void push_played(platform::AudioBuffer& buffer);
  platform::AudioBuffer* pop_played();

 private:
  struct Ring {
    std::array<platform::AudioBuffer*, kMaxBuffers> items{};
    size_t head = 0;
    size_t count = 0;
    void push(platform::AudioBuffer* b);
    platform::AudioBuffer* pop();
    bool remove(platform::AudioBuffer* b);
    bool contains(const platform::AudioBuffer* b) const;
  };
  struct Slot {
    platform::AudioBuffer buffer;
    std::unique_ptr<uint8_t[]> bytes;
  };

  Mutex mutex_;  // shared by the real-time PulseAudio thread and the owner's
  // Reserved up front, never reallocated.
  std::vector<std::unique_ptr<Slot>> slots_ KW_GUARDED_BY(mutex_);
  Ring queued_ KW_GUARDED_BY(mutex_), played_ KW_GUARDED_BY(mutex_);
};

}  // namespace kw::linux_platform
