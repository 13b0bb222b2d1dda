/*
 * Plays the part of the sound system in memory: device queries answer from a table the test fills,
 * and queues move a buffer when the test calls deliver() or pull(). A client allocates buffers,
 * enqueues them and starts the queue; each deliver() or pull() then takes the oldest one and runs
 * the client's callback on the calling thread, where the client may enqueue it again. Queues reach
 * back into the SimAudio that made them for its journal, failure switches and last-queue pointers,
 * so it must outlive them. The virtual microphone set-up adds a device to the same table and can
 * be held midway.
 */
#include "platform/sim/sim_audio.h"

#include <algorithm>
#include <cstring>

namespace kw::sim {

using platform::AudioBuffer;
using platform::AudioDeviceID;
using platform::AudioScope;
using platform::DefaultDevice;

SimAudioQueue::SimAudioQueue(SimAudio& owner, bool input, platform::StreamFormat format,
                             platform::AudioQueueCallback callback)
    : owner_(owner), input_(input), format_(format), callback_(callback) {
  owner_.journal_.add(input_ ? "audio.input_queue.new" : "audio.output_queue.new");
}

// Clears the owner's pointer only if it still names this queue. When a client makes queue B before
// dropping queue A, the pointer already names B and must survive A's end.
SimAudioQueue::~SimAudioQueue() {
  owner_.journal_.add(input_ ? "audio.input_queue.dispose" : "audio.output_queue.dispose");
  if (owner_.last_input == this) owner_.last_input = nullptr;
  if (owner_.last_output == this) owner_.last_output = nullptr;
}

bool SimAudioQueue::set_current_device(const std::string& uid) {
  // A device whose uid is none never matches, and an unknown uid leaves the earlier choice in
  // place.
  auto it = std::find_if(owner_.devices.begin(), owner_.devices.end(),
                         [&](const SimDevice& d) { return d.uid == uid; });
  if (it == owner_.devices.end()) return false;
  device_uid_ = uid;
  return true;
}

AudioBuffer* SimAudioQueue::allocate_buffer(uint32_t capacity) {
  // Counts down one per call: with 2 set, two calls answer null and the third succeeds.
  if (fail_allocations > 0) {
    --fail_allocations;
    return nullptr;
  }
  // Each Storage lives on the heap by itself because clients and queued_ keep the address of its
  // buffer; growing buffers_ moves the owning pointers but not the buffers. The bytes get their
  // full size before data() is taken, since a later resize could move them.
  auto storage = std::make_unique<Storage>();
  storage->bytes.assign(capacity, 0xAA);  // garbage until written
  storage->buffer = AudioBuffer{storage->bytes.data(), capacity, 0};
  buffers_.push_back(std::move(storage));
  return &buffers_.back()->buffer;
}

// Accepted in any state, so a client can queue its buffers before start().
bool SimAudioQueue::enqueue(AudioBuffer& buffer) {
  queued_.push_back(&buffer);
  return true;
}

bool SimAudioQueue::start() {
  if (owner_.fail_queue_start) return false;
  running_ = true;
  paused_ = false;
  owner_.journal_.add(input_ ? "audio.input_queue.start" : "audio.output_queue.start");
  return true;
}

bool SimAudioQueue::pause() {
  if (!running_) return false;
  paused_ = true;
  owner_.journal_.add(input_ ? "audio.input_queue.pause" : "audio.output_queue.pause");
  return true;
}

// Buffers still enqueued stay in the queue without a callback, and a later start() carries on with
// them.
void SimAudioQueue::stop() {
  running_ = paused_ = false;
  owner_.journal_.add(input_ ? "audio.input_queue.stop" : "audio.output_queue.stop");
}

bool SimAudioQueue::deliver(const std::vector<uint8_t>& bytes) {
  if (!running_ || paused_ || queued_.empty()) return false;
  AudioBuffer* buffer = queued_.front();
  // Removed before the callback runs, so that the callback can enqueue the same buffer again at
  // the back.
  queued_.pop_front();
  // Bytes beyond the capacity are dropped: 10 bytes into a buffer of 4 deliver the first 4.
  buffer->byte_size = uint32_t(std::min<size_t>(bytes.size(), buffer->capacity));
  std::memcpy(buffer->data, bytes.data(), buffer->byte_size);
  callback_(*this, *buffer);
  return true;
}

std::optional<std::vector<uint8_t>> SimAudioQueue::pull() {
  if (!running_ || paused_ || queued_.empty()) return std::nullopt;
  AudioBuffer* buffer = queued_.front();
  queued_.pop_front();
  // Copied before the callback, which may overwrite the buffer with the next sound.
  std::vector<uint8_t> played(buffer->data, buffer->data + buffer->byte_size);
  callback_(*this, *buffer);
  return played;
}

// The pointer leads into the device table and holds only until the table changes. With duplicate
// ids the first entry wins.
const SimDevice* SimAudio::find(AudioDeviceID id) const {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

std::optional<std::vector<AudioDeviceID>> SimAudio::device_ids() {
  if (fail_device_list) return std::nullopt;
  std::vector<AudioDeviceID> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  return ids;
}

std::optional<std::string> SimAudio::name(AudioDeviceID device) {
  const SimDevice* d = find(device);
  // None stands both for an unknown device and for a known one without a name.
  return d ? d->name : std::nullopt;
}

std::optional<std::string> SimAudio::uid(AudioDeviceID device) {
  const SimDevice* d = find(device);
  return d ? d->uid : std::nullopt;
}

std::optional<uint32_t> SimAudio::transport_type(AudioDeviceID device) {
  const SimDevice* d = find(device);
  if (!d) return std::nullopt;
  return d->transport;
}

std::optional<std::vector<uint32_t>> SimAudio::stream_channels(AudioDeviceID device,
                                                                AudioScope scope) {
  const SimDevice* d = find(device);
  if (!d) return std::nullopt;
  // The list itself may be none, which lets a test have this query fail for a single device.
  return scope == AudioScope::Input ? d->input_channels : d->output_channels;
}

std::optional<AudioDeviceID> SimAudio::default_device(DefaultDevice which) {
  auto it = defaults.find(which);
  if (it == defaults.end()) return std::nullopt;
  return it->second;
}

bool SimAudio::set_default_device(DefaultDevice which, AudioDeviceID device) {
  // Indexed by the enum's value, so the order must follow DefaultDevice. Index 1 with device 42 is
  // journalled as "audio.default_output=42".
  static constexpr const char* kNames[] = {"input", "output", "system_output"};
  journal_.add("audio.default_" + std::string(kNames[int(which)]) + "=" + std::to_string(device));
  // The id is not looked up in the device table, so a test can make an absent device the default.
  defaults[which] = device;
  return true;
}

std::unique_ptr<platform::AudioQueue> SimAudio::new_input_queue(
    const platform::StreamFormat& format, platform::AudioQueueCallback callback) {
  if (fail_queue_creation) return nullptr;
  // Counts successful creations only; a refused one has already returned.
  ++queues_created;
  auto queue = std::make_unique<SimAudioQueue>(*this, true, format, callback);
  // A plain pointer for the test; the caller owns the queue, and its destructor clears this.
  last_input = queue.get();
  return queue;
}

std::unique_ptr<platform::AudioQueue> SimAudio::new_output_queue(
    const platform::StreamFormat& format, platform::AudioQueueCallback callback) {
  if (fail_queue_creation) return nullptr;
  ++queues_created;
  auto queue = std::make_unique<SimAudioQueue>(*this, false, format, callback);
  last_output = queue.get();
  return queue;
}

std::optional<std::string> SimVirtualMicSetup::install() {
  journal_.add("virtual_mic.install");
  {
    std::unique_lock lock(mutex_);
    // The lock covers only the wait. The predicate is tested first, so a set-up that was never
    // held passes straight through, and a stray wake-up goes back to waiting.
    released_.wait(lock, [this] { return !held_; });
  }
  if (failure) return failure;
  audio_.devices.push_back(device);
  return std::nullopt;
}

// Affects a set-up that has not yet passed its wait, so call it before the set-up starts.
void SimVirtualMicSetup::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void SimVirtualMicSetup::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Notified after the lock is dropped, so a woken set-up need not wait for it again.
  released_.notify_all();
}

}  // namespace kw::sim
