// The mapping of PulseAudio sinks and sources to devices, without a server.
#include <gtest/gtest.h>

#include "platform/linux/pulse/pulse_device_table.h"

namespace kw::linux_platform {
namespace {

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

PulseSnapshot test_machine() {
  PulseSnapshot s;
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

const PulseDevice* named(const std::vector<PulseDevice>& devices, const std::string& name) {
  for (const auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

TEST(PulseDeviceTable, SinkAndSourceOfOneDescriptionAreOneDevice) {
  PulseDeviceIds ids;
  auto devices = build_devices(test_machine(), ids);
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
  EXPECT_EQ(blackhole->uid, "pulse:BlackHole 2ch");
  EXPECT_EQ(blackhole->transport, platform::kTransportVirtual);

  EXPECT_EQ(named(devices, "Built-in Audio")->transport, kTransportBuiltIn);
  EXPECT_EQ(named(devices, "USB Mic")->transport, kTransportUSB);
  EXPECT_FALSE(named(devices, "USB Mic")->sink);
  EXPECT_FALSE(named(devices, "MicFeed")->source);
  EXPECT_EQ(named(devices, "MicFeed")->transport, platform::kTransportVirtual);
}

TEST(PulseDeviceTable, TransportFollowsTheSourceThenTheSink) {
  PulseSnapshot s;
  s.sinks = {sink(0, "speakers", "Speakers", 2, "sound"), sink(1, "v", "Loop", 2, "sound")};
  s.sources = {source(0, "v_in", "Loop", 2, "filter")};
  PulseDeviceIds ids;
  auto devices = build_devices(s, ids);
  EXPECT_EQ(named(devices, "Speakers")->transport, kTransportBuiltIn) << "sink-only: its sink";
  EXPECT_EQ(named(devices, "Loop")->transport, platform::kTransportVirtual) << "its source";
}

TEST(PulseDeviceTable, SameDescriptionTwiceGivesNumberedUids) {
  PulseSnapshot s;
  s.sources = {source(4, "usb_a", "USB Audio", 1, "sound", "usb"),
               source(7, "usb_b", "USB Audio", 1, "sound", "usb")};
  s.sinks = {sink(2, "usb_a_out", "USB Audio", 2, "sound", "usb")};
  PulseDeviceIds ids;
  auto devices = build_devices(s, ids);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].uid, "pulse:USB Audio");
  EXPECT_EQ(devices[0].source->name, "usb_a");
  EXPECT_EQ(devices[1].uid, "pulse:USB Audio#2");
  EXPECT_EQ(devices[1].source->name, "usb_b");
  EXPECT_FALSE(devices[1].sink);
}

TEST(PulseDeviceTable, IdsStayWithTheUidForTheRun) {
  PulseDeviceIds ids;
  auto first = build_devices(test_machine(), ids);
  PulseSnapshot fewer = test_machine();
  fewer.sinks.erase(fewer.sinks.begin());  // BlackHole's sink goes: the device stays
  auto second = build_devices(fewer, ids);
  EXPECT_EQ(named(second, "BlackHole 2ch")->id, named(first, "BlackHole 2ch")->id);
  EXPECT_FALSE(named(second, "BlackHole 2ch")->sink);
  EXPECT_EQ(named(second, "USB Mic")->id, named(first, "USB Mic")->id);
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
