// The audio datagram: 10 ms of 48 kHz signed 16-bit mono behind a 16-byte header
// (magic, sequence, sample rate), every field little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kw {

constexpr uint16_t kAudioPort = 18995;
constexpr size_t kAudioDatagramSize = 976;
constexpr size_t kAudioHeaderSize = 16;
constexpr size_t kFrameSamples = 480;
constexpr size_t kFrameBytes = kFrameSamples * 2;  // 960
constexpr uint32_t kSampleRate = 48000;
constexpr std::array<uint8_t, 8> kAudioMagic = {'2', 'N', 'I', 'W', 'R', 'T', 'S', 'K'};

using AudioDatagram = std::array<uint8_t, kAudioDatagramSize>;

inline void store_le16(uint8_t* p, int16_t v) {
  p[0] = uint8_t(uint16_t(v));
  p[1] = uint8_t(uint16_t(v) >> 8);
}
inline int16_t load_le16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Writes magic, sequence and rate into the first 16 bytes of a datagram.
void write_audio_header(AudioDatagram& datagram, uint32_t sequence);
bool has_audio_magic(std::span<const uint8_t> bytes);
inline uint32_t datagram_sequence(const uint8_t* datagram) { return load_le32(datagram + 8); }

}  // namespace kw
