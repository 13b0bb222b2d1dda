// One in-memory machine: every sim service, a shared journal, and the platform
// view of them. Installing it makes it the platform of the core.
#pragma once

#include "platform/platform.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_dispatch.h"

namespace kw::sim {

struct SimMachine {
  Journal journal;
  SimAudio audio{journal};
  SimUserInterface ui{journal};
  SimPasteboard pasteboard;
  SimWorkspace workspace;
  SimSettings settings{journal};
  SimDnsSd dns_sd{journal};
  SimPower power{journal};
  SimWindowList windows;
  SimKeys keys;
  SimMicPermission mic_permission;
  SimVirtualDisplays virtual_displays{journal};
  SimVirtualMicSetup virtual_mic_setup{audio, journal};
  SimDispatch dispatch{journal};
  SimClock clock;

  platform::Platform view() {
    return {&audio,          &ui,   &pasteboard,       &workspace,
            &settings,       &dns_sd, &power,          &windows,
            &keys,           &mic_permission, &virtual_displays, &virtual_mic_setup,
            &dispatch,       &clock};
  }
  void install() { platform::install(view()); }
};

}  // namespace kw::sim
