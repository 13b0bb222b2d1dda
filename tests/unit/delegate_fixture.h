// A started delegate on the in-memory machine: the Host's ports are free ones, and
// the menu items and status item are there to read back.
#pragma once

#include <string>
#include <vector>

#include "app/kestrowin_delegate.h"
#include "sim_fixture.h"
#include "socket_helpers.h"

namespace kw::test {

inline const sim::SimDevice kBuiltInMic{10, "MacBook Microphone", "mic-uid", 0,
                                        std::vector<uint32_t>{1}, std::vector<uint32_t>{}};
inline const sim::SimDevice kVirtualMic{20, "BlackHole 2ch", "bh-uid", platform::kTransportVirtual,
                                        std::vector<uint32_t>{2}, std::vector<uint32_t>{2}};
inline const sim::SimDevice kSpeakers{30, "MacBook Speakers", "spk-uid", 0,
                                      std::vector<uint32_t>{}, std::vector<uint32_t>{2}};

class DelegateTest : public SimTest {
 protected:
  DelegateTest() {
    delegate.hostAudioPort = free_udp_port();
    delegate.hostBridgePort = free_tcp_port();
  }
  ~DelegateTest() override { delegate.applicationWillTerminate(); }

  void launch(int64_t role) {
    machine->settings.values["KestrowinRole"] = role;
    delegate.applicationDidFinishLaunching();
  }
  sim::SimStatusItem& status() { return static_cast<sim::SimStatusItem&>(*delegate.statusItem); }
  std::string headline() { return delegate.headlineItem->title(); }
  // The default-input writes the journal saw since the last clear.
  std::vector<std::string> input_writes() {
    std::vector<std::string> writes;
    for (const auto& entry : machine->journal.entries())
      if (entry.starts_with("audio.default_input=")) writes.push_back(entry);
    return writes;
  }

  KestrowinDelegate delegate;
};

}  // namespace kw::test
