// Feeds arbitrary sequences of datagrams from several addresses, clock steps and
// playback requests to the Host's receiver and playback, and checks what they may
// never do: leave the ring's indexes or count outside their bounds, take a
// datagram from an address other than the Sender holding the receiver, refuse the
// first datagram of a new holder, or play anything but silence, a frame that was
// accepted (whole, and in the order accepted, though some may be skipped) or a
// concealment frame made from the one played before it.
//
// Input: a list of events, each led by one byte.
//   0 mod 4  a well-formed datagram: 1 byte of source, 4 bytes of sequence number,
//            1 byte of clock step (10 ms each, up to 2.55 s), 2 bytes seeding its
//            samples
//   1 mod 4  raw bytes as a datagram: 1 byte of source, 2 bytes of length (up to
//            the datagram size and a little beyond), then that many bytes (fewer
//            at the end)
//   2 mod 4  one playback buffer
//   3 mod 4  a jump of the clock by the next byte, in seconds
// A source byte picks the address (kSources, by its low two bits) and the port
// (the rest): a Sender restarted on the same machine keeps its address.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/byte_order.h"
#include "host/peer_allow_list.h"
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

struct Source {
  const char* address;
  bool allowed;  // by the default allow-list
};
constexpr Source kSources[] = {
    {"127.0.0.1", true}, {"127.0.0.2", true}, {"192.168.1.20", true}, {"203.0.113.5", false}};

sockaddr_in source_of(uint8_t byte) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(uint16_t(40000 + (byte >> 2)));
  inet_pton(AF_INET, kSources[byte % 4].address, &from.sin_addr);
  return from;
}

// What has been accepted, and how far playback has got through it.
struct Model {
  std::vector<Frame> accepted;
  size_t next = 0;  // the first accepted frame not played or skipped yet
  Frame last_played{};
  // The playback played faster since it last went idle: its buffers are no sent
  // frames until then.
  bool sped_up = false;
  int holder = -1;  // index into kSources of the holding address, -1 before any
  int64_t holder_ms = 0;
};

// Checks the receiver's verdict on a datagram from source `byte` at now_ms
// against the hold, and records an accepted frame.
void judge(Model& model, uint8_t byte, const uint8_t* datagram, size_t len, bool accepted,
           int64_t now_ms) {
  int source = byte % 4;
  bool well_formed = len == kw::kAudioDatagramSize && kw::has_audio_magic({datagram, len});
  if (!well_formed || !kSources[source].allowed) {
    check(!accepted, "accepted a malformed datagram or one from a refused peer");
    return;
  }
  bool held_by_other = model.holder >= 0 && model.holder != source &&
                       now_ms - model.holder_ms < kw::kSenderHoldMs;
  if (held_by_other) {
    check(!accepted, "accepted another address while the Sender held the receiver");
    return;
  }
  if (model.holder != source) check(accepted, "refused the first datagram of a new holder");
  model.holder = source;
  model.holder_ms = now_ms;
  if (accepted) model.accepted.push_back(frame_of(datagram + kw::kAudioHeaderSize));
}

void check_ring() {
  kw::MutexLock lock(kw::g_rx_lock);
  check(kw::g_buffered <= kw::g_latency_tuner.ring_cap(), "more frames buffered than allowed");
  check(kw::g_read_idx < kw::kRingFrames && kw::g_write_idx < kw::kRingFrames,
        "ring index out of range");
  check(((kw::g_write_idx - kw::g_read_idx) & kw::kRingMask) == kw::g_buffered,
        "buffered count disagrees with the indexes");
}

void play(Model& model) {
  std::array<uint8_t, kw::kPlaybackBufferBytes> out;
  const uint64_t sped_before = kw::sped_up_buffers();
  kw::fill_playback_buffer(out.data());
  model.sped_up = model.sped_up || kw::sped_up_buffers() != sped_before;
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
  bool known = silent || left == concealed || model.sped_up;
  {
    kw::MutexLock lock(kw::g_rx_lock);
    if (!kw::g_prefilled) model.sped_up = false;
  }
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
  kw::SenderHold hold;
  int64_t now_ms = 0;  // the receiver's monotonic clock
  auto now = [&] { return 1000 + now_ms / 1000; };  // its wall clock, in seconds
  std::array<uint8_t, kw::kAudioDatagramSize + 64> datagram;

  while (!in.empty()) {
    switch (in.byte() % 4) {
      case 0: {
        uint8_t source = in.byte();
        datagram.fill(0);
        std::memcpy(datagram.data(), kw::kAudioMagic.data(), kw::kAudioMagic.size());
        kw::store_le32(datagram.data() + 8, in.u32());
        now_ms += 10 * in.byte();
        uint32_t seed = in.u16() * 2654435761u + 1;
        for (size_t i = 0; i < kw::kFrameSamples; ++i) {
          seed = seed * 1103515245u + 12345u;
          kw::store_le16(datagram.data() + kw::kAudioHeaderSize + 2 * i, int16_t(seed >> 16));
        }
        bool accepted = kw::host_receive_datagram(hold, source_of(source), datagram.data(),
                                                  kw::kAudioDatagramSize, now(), now_ms);
        judge(model, source, datagram.data(), kw::kAudioDatagramSize, accepted, now_ms);
        break;
      }
      case 1: {
        uint8_t source = in.byte();
        size_t length = in.u16() % (datagram.size() + 1);
        size_t got = in.take(datagram.data(), length);
        bool accepted =
            kw::host_receive_datagram(hold, source_of(source), datagram.data(), got, now(), now_ms);
        judge(model, source, datagram.data(), got, accepted, now_ms);
        break;
      }
      case 2: play(model); break;
      case 3: now_ms += 1000 * int64_t(in.byte()); break;
    }
    check_ring();
  }
  return 0;
}
