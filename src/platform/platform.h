// The platform the core runs on: one instance of each service, installed once at
// start (the real desktop, or the in-memory machine of the tests).
#pragma once

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/dns_sd.h"
#include "platform/login_item.h"
#include "platform/mic_authorization.h"
#include "platform/modifier_keys.h"
#include "platform/pasteboard.h"
#include "platform/power.h"
#include "platform/settings_store.h"
#include "platform/user_interface.h"
#include "platform/virtual_displays.h"
#include "platform/virtual_mic_setup.h"
#include "platform/window_list.h"
#include "platform/workspace.h"

namespace kw::platform {

// A self-check runs with only the services it needs; the others stay null.
struct Platform {
  AudioSystem* audio = nullptr;
  UserInterface* ui = nullptr;
  Pasteboard* pasteboard = nullptr;
  Workspace* workspace = nullptr;
  SettingsStore* settings = nullptr;
  DnsSd* dns_sd = nullptr;
  LoginItem* login_item = nullptr;
  Power* power = nullptr;
  WindowList* windows = nullptr;
  ModifierKeys* keys = nullptr;
  MicPermission* mic_permission = nullptr;
  VirtualDisplays* virtual_displays = nullptr;
  VirtualMicSetup* virtual_mic_setup = nullptr;
  Dispatch* dispatch = nullptr;
  Clock* clock = nullptr;
};

void install(const Platform& platform);
const Platform& current();

}  // namespace kw::platform
