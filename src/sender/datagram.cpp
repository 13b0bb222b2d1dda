/*
 * Writes the header that precedes the samples and recognises a datagram by its leading magic
 * bytes.
 */
#include "sender/datagram.h"

#include <algorithm>

namespace kw {

void write_audio_header(AudioDatagram& datagram, uint32_t sequence) {
  std::copy(kAudioMagic.begin(), kAudioMagic.end(), datagram.begin());
  store_le32(datagram.data() + 8, sequence);
  store_le32(datagram.data() + 12, kSampleRate);
}

bool has_audio_magic(std::span<const uint8_t> bytes) {
  // The size test comes first, so a shorter span is never read past its end.
  return bytes.size() >= kAudioMagic.size() &&
         std::equal(kAudioMagic.begin(), kAudioMagic.end(), bytes.begin());
}

}  // namespace kw
