// The one rule for text a peer controls: what a menu shows, what a terminal gets.
#include <gtest/gtest.h>

#include <string>

#include "base/peer_text.h"

namespace kw {
namespace {

// Escape sequences a hostile Host would send: set the terminal's title (OSC 0),
// set the clipboard (OSC 52), clear the screen, and the 8-bit CSI (C1).
const std::string kOsc0 = "\x1b]0;owned\x07";
const std::string kOsc52 = "\x1b]52;c;cHduZWQ=\x07";
const std::string kCsi8 = "\xc2\x9b" "2J";

TEST(PeerText, DisplayableDropsControlsAndCutsBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "SecurityAgent", 127, "SecurityAgent"},
      {"UTF-8 kept", "Schlüsselbund ✓", 127, "Schlüsselbund ✓"},
      {"OSC 0 and OSC 52", "a" + kOsc0 + "b" + kOsc52, 127, "a]0;ownedb]52;c;cHduZWQ="},
      {"C0, DEL and C1", std::string("t\tn\nr\rz\0x\x7f", 10) + kCsi8 + "\xc2\x85.", 127,
       "tnrzx2J."},
      {"bytes that are no UTF-8", "a\xff" "b\xc3(c\xe2\x82", 127, "ab(c"},
      {"cut at the limit", std::string(200, 'a'), 127, std::string(127, 'a')},
      // "€" is three bytes and would end at byte 128: it goes whole.
      {"cut before a character", std::string(125, 'a') + "€", 127, std::string(125, 'a')},
      {"controls take no room", std::string(50, '\x1b') + std::string(127, 'b'), 127,
       std::string(127, 'b')},
      {"nothing left", "\x1b\x07\n", 127, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(displayable_peer_text(c.text, c.max_bytes), c.shown) << c.name;
}

TEST(PeerText, EscapedKeepsEveryCharacterButTheControls) {
  struct Case {
    std::string text;
    std::string terminal;
    std::string json;
  };
  const Case cases[] = {
      {"/home/u/Drops/Grüße.png", "/home/u/Drops/Grüße.png", "/home/u/Drops/Grüße.png"},
      {kOsc0, "\\x1b]0;owned\\x07", "\\u001b]0;owned\\u0007"},
      {kOsc52, "\\x1b]52;c;cHduZWQ=\\x07", "\\u001b]52;c;cHduZWQ=\\u0007"},
      {kCsi8 + "\x7f", "\\xc2\\x9b2J\\x7f", "\\u009b2J\\u007f"},
      {"a\xff" "b", "a\\xffb", "a\\ufffdb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_peer_text(c.text, PeerTextEscape::Terminal), c.terminal) << c.terminal;
    EXPECT_EQ(escaped_peer_text(c.text, PeerTextEscape::Json), c.json) << c.terminal;
  }
}

}  // namespace
}  // namespace kw
