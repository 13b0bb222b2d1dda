// The audio datagram: 10 ms of 48 kHz signed 16-bit mono behind a 16-byte header
// (magic, sequence, sample rate), every field little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_order.h"

namespace kw {

constexpr uint16_t kAudioPort = 18995;
constexpr size_t kAudioDatagramSize = 976;
constexpr size_t kAudioHeaderSize = 16;
constexpr uint32_t kSampleRate = 48000;
constexpr size_t kFrameSamples = kSampleRate / 100;  // 10 ms: 480
constexpr size_t kFrameBytes = kFrameSamples * 2;    // 16-bit mono: 960
// A sample's level as a fraction of full scale, |sample| / 32768.
constexpr float kLevelScale = 1.0f / 32768.0f;
constexpr std::array<uint8_t, 8> kAudioMagic = {'2', 'N', 'I', 'W', 'R', 'T', 'S', 'K'};

using AudioDatagram = std::array<uint8_t, kAudioDatagramSize>;

// Writes magic, sequence and rate into the first 16 bytes of a datagram.
void write_audio_header(AudioDatagram& datagram, uint32_t sequence);
bool has_audio_magic(std::span<const uint8_t> bytes);
inline uint32_t datagram_sequence(const uint8_t* datagram) { return load_le32(datagram + 8); }

}  // namespace kw
