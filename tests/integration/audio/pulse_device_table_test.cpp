// The mapping of PulseAudio sinks and sources to devices, without a server.
#include <gtest/gtest.h>

#include <map>

#include "platform/linux/pulse/pulse_device_table.h"

namespace kw::linux_platform {
namespace {

// Feeds hand-written PulseSnapshot values to build_devices and checks the devices that come out:
// how sinks and sources pair up, their order, uid, transport and id. The two endpoint helpers fill
// in the fields a test doesn't care about, and test_machine combines them into one mixed setup
// that two of the tests share. The PulseDeviceIds passed to each call is the only state carried
// from one snapshot to the next, so tests about lasting ids must reuse one instance, while the
// others start with a fresh one.
PulseEndpoint sink(uint32_t index, std::string name, std::string description, uint32_t channels,
                   std::string device_class = "abstract", std::string bus = "") {
  return {index, std::move(name), std::move(description), channels, std::move(device_class),
          std::move(bus), false};
}

PulseEndpoint source(uint32_t index, std::string name, std::string description, uint32_t channels,
                     std::string device_class = "filter", std::string bus = "",
                     bool monitor = false) {
  return {index,    std::move(name), std::move(description), channels, std::move(device_class),
          std::move(bus), monitor};
}

// Two descriptions occur on both sides (BlackHole 2ch, Built-in Audio), MicFeed is only a sink and
// USB Mic only a source, so pairs and both one-sided kinds are covered.
PulseSnapshot test_machine() {
  PulseSnapshot s;
  // Listed as 0, 2, 1 on purpose: a table that kept the list order instead of sorting by index
  // would put MicFeed before Built-in Audio and fail the order checks.
  s.sinks = {sink(0, "BlackHole_2ch", "BlackHole 2ch", 2), sink(2, "MicFeed", "MicFeed", 1),
             sink(1, "alsa_output.pci", "Built-in Audio", 2, "sound", "pci")};
  s.sources = {source(0, "BlackHole_2ch.monitor", "Monitor of BlackHole 2ch", 2, "monitor", "",
                      true),
               source(1, "BlackHole_2ch_in", "BlackHole 2ch", 2),
               source(3, "alsa_input.usb", "USB Mic", 1, "sound", "usb"),
               source(2, "alsa_input.pci", "Built-in Audio", 2, "sound", "pci")};
  s.default_sink = "alsa_output.pci";
  s.default_source = "alsa_input.usb";
  return s;
}

// Returns a pointer into the given vector, so the vector must outlive it. The first match wins,
// and callers dereference the result unchecked, so they must ask for a name the table holds.
const PulseDevice* named(const std::vector<PulseDevice>& devices, const std::string& name) {
  for (const auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

TEST(PulseDeviceTable, SinkAndSourceOfOneDescriptionAreOneDevice) {
  PulseDeviceIds ids;
  auto devices = build_devices(test_machine(), ids);
  // Seven endpoints, less the monitor, less one for each of the two pairs, leave 4. ASSERT rather
  // than EXPECT, because the indexing below needs all four.
  ASSERT_EQ(devices.size(), 4u) << "the monitor is no device";
  // Devices with a sink in sink index order, then source-only devices.
  EXPECT_EQ(devices[0].name, "BlackHole 2ch");
  EXPECT_EQ(devices[1].name, "Built-in Audio");
  EXPECT_EQ(devices[2].name, "MicFeed");
  EXPECT_EQ(devices[3].name, "USB Mic");

  const PulseDevice* blackhole = named(devices, "BlackHole 2ch");
  ASSERT_TRUE(blackhole->sink && blackhole->source);
  EXPECT_EQ(blackhole->sink->name, "BlackHole_2ch");
  EXPECT_EQ(blackhole->source->name, "BlackHole_2ch_in");
  EXPECT_EQ(blackhole->uid, "pulse:BlackHole_2ch_in") << "named by its source";
  EXPECT_EQ(blackhole->transport, platform::kTransportVirtual);

  EXPECT_EQ(named(devices, "Built-in Audio")->transport, kTransportBuiltIn);
  EXPECT_EQ(named(devices, "USB Mic")->transport, kTransportUSB);
  EXPECT_FALSE(named(devices, "USB Mic")->sink);
  EXPECT_FALSE(named(devices, "MicFeed")->source);
  EXPECT_EQ(named(devices, "MicFeed")->transport, platform::kTransportVirtual);
  EXPECT_EQ(named(devices, "MicFeed")->uid, "pulse:MicFeed") << "no source: named by its sink";
  EXPECT_EQ(named(devices, "USB Mic")->uid, "pulse:alsa_input.usb");
  EXPECT_EQ(named(devices, "Built-in Audio")->uid, "pulse:alsa_input.pci");
}

TEST(PulseDeviceTable, TransportFollowsTheSourceThenTheSink) {
  PulseSnapshot s;
  // Both sinks are of class "sound", so a virtual transport for Loop can only have come from its
  // "filter" source.
  s.sinks = {sink(0, "speakers", "Speakers", 2, "sound"), sink(1, "v", "Loop", 2, "sound")};
  s.sources = {source(0, "v_in", "Loop", 2, "filter")};
  PulseDeviceIds ids;
  auto devices = build_devices(s, ids);
  EXPECT_EQ(named(devices, "Speakers")->transport, kTransportBuiltIn) << "sink-only: its sink";
  EXPECT_EQ(named(devices, "Loop")->transport, platform::kTransportVirtual) << "its source";
}

// Two devices of one description (two headsets of the same make, say): each uid
// names its own source, or its sink when it has none, whatever order the server
// lists them in after a replug, and each uid keeps its id.
TEST(PulseDeviceTable, DevicesSharingADescriptionGetDistinctStableUids) {
  struct Expected {
    std::string uid, sink, source;  // "" = no such direction
  };
  struct Case {
    const char* what;
    std::vector<PulseEndpoint> sinks, sources;
    std::vector<Expected> devices;  // in device order
  };
  // The order of the cases matters, since later ones meet uids first seen in earlier ones. Pairing
  // goes by index, not list position: in the second case usb_b has source index 11 against 12 for
  // usb_a, so it gets the only sink although it is listed last.
  const Case cases[] = {
      {"plugged in one after the other",
       {sink(2, "usb_a_out", "USB Audio", 2, "sound", "usb")},
       {source(4, "usb_a", "USB Audio", 1, "sound", "usb"),
        source(7, "usb_b", "USB Audio", 1, "sound", "usb")},
       {{"pulse:usb_a", "usb_a_out", "usb_a"}, {"pulse:usb_b", "", "usb_b"}}},
      {"replugged the other way round: the pairing moves, the uids stay with the sources",
       {sink(9, "usb_a_out", "USB Audio", 2, "sound", "usb")},
       {source(12, "usb_a", "USB Audio", 1, "sound", "usb"),
        source(11, "usb_b", "USB Audio", 1, "sound", "usb")},
       {{"pulse:usb_b", "usb_a_out", "usb_b"}, {"pulse:usb_a", "", "usb_a"}}},
      {"outputs only",
       {sink(1, "out_b", "USB Audio", 2, "sound", "usb"),
        sink(0, "out_a", "USB Audio", 2, "sound", "usb")},
       {},
       {{"pulse:out_a", "out_a", ""}, {"pulse:out_b", "out_b", ""}}},
      {"both with both directions",
       {sink(3, "out_b", "USB Audio", 2, "sound", "usb"),
        sink(1, "out_a", "USB Audio", 2, "sound", "usb")},
       {source(5, "usb_a", "USB Audio", 1, "sound", "usb"),
        source(6, "usb_b", "USB Audio", 1, "sound", "usb")},
       {{"pulse:usb_a", "out_a", "usb_a"}, {"pulse:usb_b", "out_b", "usb_b"}}},
  };
  PulseDeviceIds ids;  // one run sees every case
  // The id each uid had when it was first seen, in whichever case that was.
  std::map<std::string, platform::AudioDeviceID> id_of;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PulseSnapshot s;
    s.sinks = c.sinks;
    s.sources = c.sources;
    auto devices = build_devices(s, ids);
    ASSERT_EQ(devices.size(), c.devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
      const PulseDevice& d = devices[i];
      EXPECT_EQ(d.name, "USB Audio");
      EXPECT_EQ(d.uid, c.devices[i].uid);
      EXPECT_EQ(d.sink ? d.sink->name : "", c.devices[i].sink);
      EXPECT_EQ(d.source ? d.source->name : "", c.devices[i].source);
      // try_emplace leaves an existing entry alone, so the first sight of a uid records its id and
      // every later sight is compared with that one. For example, usb_a is recorded in the first
      // case and checked again in the second and fourth.
      auto known = id_of.try_emplace(d.uid, d.id).first;
      EXPECT_EQ(d.id, known->second) << d.uid << " keeps its id";
    }
    EXPECT_NE(devices[0].id, devices[1].id);
  }
}

TEST(PulseDeviceTable, IdsStayWithTheUidForTheRun) {
  PulseDeviceIds ids;
  auto first = build_devices(test_machine(), ids);
  PulseSnapshot fewer = test_machine();
  // The uid comes from the source, which remains, so the id must not change. The device is now
  // source-only and moves in the order, hence the lookups by name.
  fewer.sinks.erase(fewer.sinks.begin());  // BlackHole's sink goes: the device stays
  auto second = build_devices(fewer, ids);
  EXPECT_EQ(named(second, "BlackHole 2ch")->id, named(first, "BlackHole 2ch")->id);
  EXPECT_FALSE(named(second, "BlackHole 2ch")->sink);
  EXPECT_EQ(named(second, "USB Mic")->id, named(first, "USB Mic")->id);
  // With every device gone, only the ids object still remembers them; the next build must hand out
  // the same ids again.
  auto third = build_devices(PulseSnapshot{}, ids);
  EXPECT_TRUE(third.empty());
  auto again = build_devices(test_machine(), ids);
  for (const auto& d : first) {
    EXPECT_NE(d.id, 0u);
    EXPECT_EQ(named(again, d.name)->id, d.id);
  }
}

}  // namespace
}  // namespace kw::linux_platform
