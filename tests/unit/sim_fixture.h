// A fresh in-memory machine installed as the platform, with every block of
// process-wide state put back to its start values.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "bridge/server.h"
#include "discovery/destination.h"
#include "host/playback.h"
#include "host/receiver.h"
#include "platform/sim/sim_machine.h"
#include "sender/capture_queue.h"
#include "services/host_status.h"

namespace kw::test {

inline void reset_process_state() {
  reset_receiver_state();
  reset_playback_state();
  reset_capture_state();
  reset_destination();
  reset_host_status();
  reset_bridge_test_state();
}

class SimTest : public ::testing::Test {
 protected:
  SimTest() : machine(std::make_unique<sim::SimMachine>()) {
    machine->install();
    reset_process_state();
  }
  // The machine goes first: its dispatch waits for background work, which may
  // still post to it.
  ~SimTest() override {
    machine.reset();
    platform::install({});
  }

  std::unique_ptr<sim::SimMachine> machine;
};

}  // namespace kw::test
