// Every connection a Host serves holds a descriptor; the usual soft limit of 1,024
// is far below what the system allows, so the program asks for the hard limit.
#pragma once

namespace kw::linux_platform {

// Raises the soft descriptor limit to the hard one; a failure leaves it as it was.
void raise_descriptor_limit();

}  // namespace kw::linux_platform
