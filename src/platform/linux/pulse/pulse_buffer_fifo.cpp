/*
 * Keeps an audio queue's buffers and passes pointers to them through two fixed rings, so a
 * handover copies no samples. A buffer enters with enqueue(), is looked at with front_queued(),
 * leaves with pop_queued(), and may then wait in played_ until pop_played(). Each public method
 * locks for its own step only, so a front followed by a pop is not one atomic step.
 */
#include "platform/linux/pulse/pulse_buffer_fifo.h"

namespace kw::linux_platform {

void PulseBufferFifo::Ring::push(platform::AudioBuffer* b) {
  // There is no check for a full ring: at most 32 buffers exist, and the callers keep one from
  // entering a ring twice. With head 30 and count 3 the new entry goes to slot 33 % 32 = 1.
  items[(head + count) % kMaxBuffers] = b;
  ++count;
}

platform::AudioBuffer* PulseBufferFifo::Ring::pop() {
  if (count == 0) return nullptr;
  platform::AudioBuffer* b = items[head];
  head = (head + 1) % kMaxBuffers;
  --count;
  return b;
}

bool PulseBufferFifo::Ring::contains(const platform::AudioBuffer* b) const {
  for (size_t i = 0; i < count; ++i)
    if (items[(head + i) % kMaxBuffers] == b) return true;
  return false;
}

bool PulseBufferFifo::Ring::remove(platform::AudioBuffer* b) {
  for (size_t i = 0; i < count; ++i) {
    if (items[(head + i) % kMaxBuffers] != b) continue;
    // Closes the gap by moving later entries towards the head, which keeps their order: A B C
    // without B becomes A C.
    for (size_t j = i; j + 1 < count; ++j)
      items[(head + j) % kMaxBuffers] = items[(head + j + 1) % kMaxBuffers];
    --count;
    return true;
  }
  return false;
}

platform::AudioBuffer* PulseBufferFifo::allocate(uint32_t capacity) {
  if (capacity == 0) return nullptr;
  auto slot = std::make_unique<Slot>();
  // Allocated and zeroed before the lock is taken, so the real-time thread does not wait for it.
  slot->bytes.reset(new (std::nothrow) uint8_t[capacity]());
  if (!slot->bytes) return nullptr;
  slot->buffer = {slot->bytes.get(), capacity, 0};
  MutexLock lock(mutex_);
  if (slots_.size() >= kMaxBuffers) return nullptr;
  if (slots_.capacity() < kMaxBuffers) slots_.reserve(kMaxBuffers);
  slots_.push_back(std::move(slot));
  // Stays valid for the fifo's life, as each slot has its own heap block.
  return &slots_.back()->buffer;
}

bool PulseBufferFifo::enqueue(platform::AudioBuffer& buffer) {
  MutexLock lock(mutex_);
  bool ours = false;
  for (const auto& slot : slots_) ours = ours || &slot->buffer == &buffer;
  if (!ours || buffer.byte_size > buffer.capacity || queued_.contains(&buffer)) return false;
  // An owner may enqueue a buffer again before it came back through `played`; left there, it would
  // be handed back while still queued.
  played_.remove(&buffer);
  queued_.push(&buffer);
  return true;
}

platform::AudioBuffer* PulseBufferFifo::front_queued() {
  MutexLock lock(mutex_);
  return queued_.count ? queued_.items[queued_.head] : nullptr;
}

platform::AudioBuffer* PulseBufferFifo::pop_queued() {
  MutexLock lock(mutex_);
  return queued_.pop();
}

void PulseBufferFifo::push_played(platform::AudioBuffer& buffer) {
  MutexLock lock(mutex_);
  if (!played_.contains(&buffer)) played_.push(&buffer);
}

platform::AudioBuffer* PulseBufferFifo::pop_played() {
  MutexLock lock(mutex_);
  return played_.pop();
}

}  // namespace kw::linux_platform
