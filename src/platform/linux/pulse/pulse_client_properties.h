// What this program tells a sound server about itself on every connection.
#pragma once

#include <pulse/proplist.h>

namespace kw::linux_platform {

// The properties for a new context; the caller frees them (pa_proplist_free).
// Shared memory stays off for our streams: PulseAudio 16 aborts when a block that
// a client handed over in shared memory (memfd) is passed on to another client,
// as the Host's playback is to the virtual microphone's listeners, and later
// released ("Assertion 'pa_atomic_load(&b->pool->stat.n_imported) > 0' failed",
// seen in the tests). Copied over the socket, the Host's and the Sender's few
// hundred kilobytes a second cost nothing.
pa_proplist* new_client_properties();

}  // namespace kw::linux_platform
