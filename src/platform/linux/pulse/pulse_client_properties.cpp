/*
 * Builds the property list for a new context: who the client is, and that audio goes over the
 * socket instead of shared memory.
 */
#include "platform/linux/pulse/pulse_client_properties.h"

namespace kw::linux_platform {

pa_proplist* new_client_properties() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kestrowin");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kestrowin");
  pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  return props;
}

}  // namespace kw::linux_platform
