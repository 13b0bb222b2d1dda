// The audio system on the PulseAudio client library (PulseAudio itself, or PipeWire
// through pipewire-pulse). No libpulse type appears here.
//
// Devices: each sink is an output, each source that is not a monitor an input; a
// sink and a source with the same description are one device with both directions.
// name = description; uid = "pulse:" + the object name of its source, or of its sink
// when it has no input (stable across a replug and a server restart); ids are
// stable for a uid while the program runs.
// Details in pulse_device_table.h; queues in pulse_input_queue.h and
// pulse_output_queue.h. Every call returns quickly: waits on the server are bounded,
// and a lost server is reconnected by itself every second.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"

namespace kw::linux_platform {

// Connects to the server named by PULSE_SERVER, or to the default one.
std::unique_ptr<platform::AudioSystem> make_pulse_audio_system();

// Connects to the given server ("unix:/path/native", as PULSE_SERVER would name it).
std::unique_ptr<platform::AudioSystem> make_pulse_audio_system(const std::string& server);

}  // namespace kw::linux_platform
