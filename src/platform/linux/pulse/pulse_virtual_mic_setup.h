// The virtual microphone on the PulseAudio client library: a null sink
// "BlackHole_2ch" and a remap source of its monitor, both described "BlackHole 2ch",
// loaded into the running server (PulseAudio, or PipeWire through pipewire-pulse)
// and written into the user's own start-up configuration so that the server loads
// them again after a restart and at the next login. No administrator rights; every
// file lives in the user's configuration folder.
//
// install() talks to the server over a short-lived connection of its own, on a main
// loop run by the calling thread: nothing is shared, and every wait is bounded
// (kAnswerTimeout), so a missing or hung server costs at most a few seconds.
//
// The parts below that decide paths and text need no server; tests call them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/virtual_mic_setup.h"

namespace kw::linux_platform {

// The environment that decides where the server reads the user's configuration
// (empty = unset). Taken once, when the setup is made.
struct UserConfigEnvironment {
  std::string pulse_config_path;  // PULSE_CONFIG_PATH
  std::string xdg_config_home;    // XDG_CONFIG_HOME
  std::string home;               // HOME, else the password database's entry

  static UserConfigEnvironment of_process();
};

// Connects to the server named by PULSE_SERVER, or to the default one.
std::unique_ptr<platform::VirtualMicSetup> make_pulse_virtual_mic_setup();

// Connects to the given server ("unix:/path/native", as PULSE_SERVER would name it).
std::unique_ptr<platform::VirtualMicSetup> make_pulse_virtual_mic_setup(const std::string& server);

// The same, with the user's configuration looked up in `env` instead of the process
// environment.
std::unique_ptr<platform::VirtualMicSetup> make_pulse_virtual_mic_setup(
    const std::string& server, UserConfigEnvironment env);

namespace virtual_mic {

inline constexpr char kDescription[] = "BlackHole 2ch";
inline constexpr char kSinkName[] = "BlackHole_2ch";
inline constexpr char kSourceName[] = "BlackHole_2ch_in";

// Longest wait for any one answer of the server (connecting included).
inline constexpr std::chrono::milliseconds kAnswerTimeout{3000};

enum class SoundServer { PulseAudio, PipeWire };

// Module arguments. The source is the left channel of `sink`'s monitor, mono: the
// Host plays the same samples to both channels, and PipeWire mixes a stereo source
// down for a mono listener as a sum (x1.414, clipping above 23170); a mono source is
// exact for mono and stereo listeners on both servers. PulseAudio's null sink runs
// without rewinds: after an underrun it would rewind over silence its monitor has
// already recorded, and what follows the underrun would never reach the applications
// listening to the virtual microphone (it also wakes in 50 ms blocks instead of 2 s
// ones). PipeWire's has no such argument.
std::string null_sink_arguments(SoundServer server);
std::string remap_source_arguments(const std::string& sink = kSinkName);

// The start-up script PulseAudio reads for this user; legacy_script_exists says
// whether ~/.pulse/default.pa exists. Empty when there is no home to put it in.
std::string pulseaudio_user_script_path(const UserConfigEnvironment& env,
                                        bool legacy_script_exists);
// pipewire-pulse's drop-in for this user.
std::string pipewire_drop_in_path(const UserConfigEnvironment& env);

// What to write so that the server loads the device at start, given the file's
// current content (none: there is no such file); none when it already does.
std::optional<std::string> pulseaudio_user_script_text(const std::optional<std::string>& current);
std::optional<std::string> pipewire_drop_in_text(const std::optional<std::string>& current);

}  // namespace virtual_mic

}  // namespace kw::linux_platform
