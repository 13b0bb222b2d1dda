// A fresh in-memory machine installed as the platform, with the process-wide
// audio and destination state put back to its start values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "discovery/destination.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "platform/sim/sim_machine.h"
#include "sender/capture_queue.h"

namespace kw::test {

inline void reset_audio_state() {
  std::lock_guard lock(g_rx_lock);
  std::memset(g_ring, 0, sizeof g_ring);
  g_write_idx = g_read_idx = g_buffered = 0;
  g_last_rx_seq = 0;
  g_has_rx_seq = false;
  g_last_rx_packet = 0;
  g_prefilled = false;
  g_plc_count = 0;
  std::memset(g_last_good_frame, 0, sizeof g_last_good_frame);
  g_rx_peak = 0;
  g_tx_seq = 0;
  g_mic_gain = 1.0f;
  g_input_peak = 0;
}

class SimTest : public ::testing::Test {
 protected:
  SimTest() : machine(std::make_unique<sim::SimMachine>()) {
    machine->install();
    reset_audio_state();
    g_tx_has_dest = false;
    g_tx_dest = {};
  }
  ~SimTest() override { platform::install({}); }

  std::unique_ptr<sim::SimMachine> machine;
};

}  // namespace kw::test
