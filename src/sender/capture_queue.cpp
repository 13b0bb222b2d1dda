/*
 * Turns each full microphone buffer into one datagram: header with the next sequence number,
 * samples after the gain, then a UDP send to a copy of the current destination. The delegate's
 * methods start and stop the queue that drives the callback. Gain, level and socket pass between
 * threads as separate atomics, with no ordering between them.
 */
#include "sender/capture_queue.h"

#include <sys/socket.h>

#include <cmath>

#include "app/kestrowin_delegate.h"
#include "discovery/destination.h"

namespace kw {

std::atomic<int> g_tx_sock{-1};
uint32_t g_tx_seq = 0;
std::atomic<float> g_mic_gain{1.0f};
std::atomic<float> g_input_peak{0.0f};

void reset_capture_state() {
  g_tx_seq = 0;
  g_mic_gain = 1.0f;
  g_input_peak = 0.0f;
}

float gain_for_preset(int64_t preset) {
  // Checked before indexing, as a stored preset may hold any number: 1 gives 1.5, while -1 and 3
  // both give 1.0.
  if (preset < 0 || preset >= int64_t(std::size(kGainPresets))) return 1.0f;
  return kGainPresets[preset].factor;
}

float scale_frame(const uint8_t* samples, float gain, uint8_t* out) {
  float peak = 0.0f;
  for (size_t i = 0; i < kFrameSamples; ++i) {
    int16_t s = load_le16(samples + 2 * i);
    int16_t value = s;
    if (gain != 1.0f) {
      // nearbyint rounds half to even in the default rounding mode.
      float scaled = std::nearbyint(float(s) * gain);
      // Clamped before the cast, because converting an out-of-range float to int16_t is undefined.
      // A sample of 30000 at gain 1.5 scales to 45000 and becomes 32767.
      value = scaled < -32768.0f ? int16_t(-32768)
              : scaled > 32767.0f ? int16_t(32767)
                                  : int16_t(scaled);
    }
    store_le16(out + 2 * i, value);
    // Measured after gain and clamping, so the level shows what is sent; -32768 gives exactly 1.0.
    float level = std::fabs(float(value)) * kLevelScale;
    if (level > peak) peak = level;
  }
  return peak;
}

void sender_aq_callback(platform::AudioQueue& queue, platform::AudioBuffer& buffer) {
  int sock = g_tx_sock.load(std::memory_order_relaxed);
  if (buffer.byte_size >= kCaptureBufferBytes && sock >= 0) {
    float gain = g_mic_gain.load(std::memory_order_relaxed);
    AudioDatagram datagram;
    // The number is used up even when no destination is set, so the sequence counts processed
    // frames, not sent ones.
    write_audio_header(datagram, g_tx_seq++);
    float peak = scale_frame(buffer.data, gain, datagram.data() + kAudioHeaderSize);
    g_input_peak.store(peak, std::memory_order_relaxed);
    DestinationCopy to = copy_destination();
    if (to.has_dest)
      sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to.dest),
             sizeof to.dest);
  }
  // Done on every path, skipped buffers included; one not handed back would be lost to further
  // capture.
  queue.enqueue(buffer);
}

void KestrowinDelegate::startSenderQueue() {
  if (senderQueue) return;
  auto queue = platform::current().audio->new_input_queue(kCaptureFormat, sender_aq_callback);
  if (!queue) return;
  if (selectedInputMicUID && !selectedInputMicUID->empty())
    queue->set_current_device(*selectedInputMicUID);
  for (int i = 0; i < kCaptureBufferCount; ++i) {
    if (auto* buffer = queue->allocate_buffer(kCaptureBufferBytes)) queue->enqueue(*buffer);
  }
  if (!queue->start()) return;  // disposed on the way out
  // Stored only once started, so a failed start leaves senderQueue null and a later call can try
  // again.
  senderQueue = std::move(queue);
}

void KestrowinDelegate::stopSenderQueue() {
  if (!senderQueue) return;
  senderQueue->stop();
  senderQueue.reset();
  // Cleared after the stop, so that a last callback cannot put an old level back.
  g_input_peak.store(0.0f, std::memory_order_relaxed);
}

void KestrowinDelegate::syncMicGainGlobal() {
  g_mic_gain.store(gain_for_preset(micGainPreset), std::memory_order_relaxed);
}

}  // namespace kw
