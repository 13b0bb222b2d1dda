// Feeds arbitrary sequences of datagrams, clock steps and playback requests to the
// Host's receiver and playback, and checks what they may never do: leave the ring's
// indexes or count outside their bounds, or play anything but silence, a frame
// that was accepted (whole, and in the order accepted, though some may be skipped)
// or a concealment frame made from the one played before it.
//
// Input: a list of events, each led by one byte.
//   0 mod 4  a well-formed datagram: 4 bytes of sequence number, 1 byte of clock
//            step (seconds, 0..3), 2 bytes seeding its samples
//   1 mod 4  raw bytes as a datagram: 2 bytes of length (up to the datagram size
//            and a little beyond), then that many bytes (fewer at the end)
//   2 mod 4  one playback buffer
//   3 mod 4  a jump of the clock by the next byte, in seconds
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "sender/datagram.h"

namespace {

using Frame = std::array<int16_t, kw::kFrameSamples>;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "receiver invariant violated: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() { return uint32_t(byte()) | uint32_t(byte()) << 8; }
  uint32_t u32() { return u16() | u16() << 16; }
  size_t take(uint8_t* out, size_t n) {
    size_t got = std::min(n, size_ - std::min(at_, size_));
    std::memcpy(out, data_ + at_, got);
    at_ += got;
    return got;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

Frame frame_of(const uint8_t* payload) {
  Frame f;
  for (size_t i = 0; i < f.size(); ++i) f[i] = int16_t(kw::load_le16(payload + 2 * i));
  return f;
}

// What has been accepted, and how far playback has got through it.
struct Model {
  std::vector<Frame> accepted;
  size_t next = 0;  // the first accepted frame not played or skipped yet
  Frame last_played{};
};

void check_ring() {
  kw::MutexLock lock(kw::g_rx_lock);
  check(kw::g_buffered <= kw::kMaxBufferedFrames, "more frames buffered than allowed");
  check(kw::g_read_idx < kw::kRingFrames && kw::g_write_idx < kw::kRingFrames,
        "ring index out of range");
  check(((kw::g_write_idx - kw::g_read_idx) & kw::kRingMask) == kw::g_buffered,
        "buffered count disagrees with the indexes");
}

void play(Model& model) {
  std::array<uint8_t, kw::kPlaybackBufferBytes> out;
  kw::fill_playback_buffer(out.data());
  Frame left, right;
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = int16_t(kw::load_le16(out.data() + 4 * i));
    right[i] = int16_t(kw::load_le16(out.data() + 4 * i + 2));
  }
  check(left == right, "the two channels differ");

  Frame concealed;
  for (size_t i = 0; i < concealed.size(); ++i)
    concealed[i] = int16_t((2 * int32_t(model.last_played[i])) / 3);
  bool silent = true;
  for (int16_t s : left) silent = silent && s == 0;
  bool known = silent || left == concealed;
  for (size_t i = model.next; !known && i < model.accepted.size(); ++i) {
    if (model.accepted[i] == left) {
      model.next = i + 1;
      known = true;
    }
  }
  check(known, "played a frame that was never accepted, or out of order");
  model.last_played = left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kw::reset_receiver_state();
  kw::reset_playback_state();
  Input in(data, size);
  Model model;
  int64_t now = 1000;
  std::array<uint8_t, kw::kAudioDatagramSize + 64> datagram;

  while (!in.empty()) {
    switch (in.byte() % 4) {
      case 0: {
        datagram.fill(0);
        std::memcpy(datagram.data(), kw::kAudioMagic.data(), kw::kAudioMagic.size());
        kw::store_le32(datagram.data() + 8, in.u32());
        now += in.byte() % 4;
        uint32_t seed = in.u16() * 2654435761u + 1;
        for (size_t i = 0; i < kw::kFrameSamples; ++i) {
          seed = seed * 1103515245u + 12345u;
          kw::store_le16(datagram.data() + kw::kAudioHeaderSize + 2 * i, int16_t(seed >> 16));
        }
        if (kw::host_accept_datagram(datagram.data(), kw::kAudioDatagramSize, now))
          model.accepted.push_back(frame_of(datagram.data() + kw::kAudioHeaderSize));
        break;
      }
      case 1: {
        size_t length = in.u16() % (datagram.size() + 1);
        size_t got = in.take(datagram.data(), length);
        bool accepted = kw::host_accept_datagram(datagram.data(), got, now);
        if (accepted) {
          check(got == kw::kAudioDatagramSize, "accepted a datagram of the wrong size");
          model.accepted.push_back(frame_of(datagram.data() + kw::kAudioHeaderSize));
        }
        break;
      }
      case 2: play(model); break;
      case 3: now += in.byte(); break;
    }
    check_ring();
  }
  return 0;
}
