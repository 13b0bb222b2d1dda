// One in-memory machine: every sim service, a shared journal, and the platform
// view of them. Installing it makes it the platform of the core.
#pragma once

#include "platform/platform.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_dispatch.h"

namespace kw::sim {

struct SimMachine {
  // Declared first because members are built in order and destroyed in reverse: the services
  // constructed with the journal need it to exist before them and to outlive them.
  Journal journal;
  SimAudio audio{journal};
  SimUserInterface ui{journal};
  SimPasteboard pasteboard;
  SimWorkspace workspace;
  SimSettings settings{journal};
  SimDnsSd dns_sd{journal};
  SimLoginItem login_item{journal};
  SimPower power{journal};
  SimWindowList windows;
  SimKeys keys;
  SimMicPermission mic_permission;
  SimVirtualDisplays virtual_displays{journal};
  // Needs audio as well as the journal, so both must stay declared above it.
  SimVirtualMicSetup virtual_mic_setup{audio, journal};
  // Records the constructing thread as its main thread, so build the machine on the thread that
  // will call drain().
  SimDispatch dispatch{journal};
  SimClock clock;

  // Holds plain pointers to the members, so the view is good only while this object lives.
  platform::Platform view() {
    return {.audio = &audio,
            .ui = &ui,
            .pasteboard = &pasteboard,
            .workspace = &workspace,
            .settings = &settings,
            .dns_sd = &dns_sd,
            .login_item = &login_item,
            .power = &power,
            .windows = &windows,
            .keys = &keys,
            .mic_permission = &mic_permission,
            .virtual_displays = &virtual_displays,
            .virtual_mic_setup = &virtual_mic_setup,
            .dispatch = &dispatch,
            .clock = &clock};
  }
  void install() { platform::install(view()); }
};

}  // namespace kw::sim
