// Finds system prompts that a headless machine can get stuck behind.
#pragma once

#include <optional>
#include <string>

namespace kw {

// One scan of the on-screen windows; the label of the first stuck prompt, if any.
// Keeps no state; called on the main thread.
std::optional<std::string> scan_host_modal_prompt();

}  // namespace kw
