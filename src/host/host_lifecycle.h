// The Host as a whole (start, stop, publication) and its default-input switching;
// the delegate methods are in app/kestrowin_delegate.h.
#pragma once

#include "platform/audio.h"

namespace kw {

// Makes `device` the default input unless it is 0; nothing is remembered, so
// nothing is restored later. Main thread.
void set_default_input_device(platform::AudioDeviceID device);

}  // namespace kw
