#include "platform/linux/x11/x11_modifier_keys.h"

#include <utility>

#include "platform/linux/none/none_modifier_keys.h"

// xcb's XKB header names a struct member `explicit`, a keyword in C++.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace kw::linux_platform {

namespace {

constexpr xcb_keysym_t kAltL = 0xffe9;
constexpr xcb_keysym_t kAltR = 0xffea;

// The modifiers that a key producing Alt_L or Alt_R is bound to. Mod1, the usual
// binding, when no such key is bound to any.
uint8_t alt_modifier_mask(const xcb_setup_t* setup,
                          const xcb_get_modifier_mapping_reply_t* modifiers,
                          const xcb_get_keyboard_mapping_reply_t* keyboard) {
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(keyboard);
  const int sym_count = xcb_get_keyboard_mapping_keysyms_length(keyboard);
  const int syms_per_code = keyboard->keysyms_per_keycode;
  auto produces_alt = [&](xcb_keycode_t code) {
    if (code < setup->min_keycode) return false;
    int first = (code - setup->min_keycode) * syms_per_code;
    for (int i = first; i < first + syms_per_code && i < sym_count; ++i)
      if (syms[i] == kAltL || syms[i] == kAltR) return true;
    return false;
  };

  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers);
  const int code_count = xcb_get_modifier_mapping_keycodes_length(modifiers);
  const int codes_per_modifier = modifiers->keycodes_per_modifier;
  uint8_t mask = 0;
  for (int i = 0; i < code_count && codes_per_modifier > 0; ++i)
    if (codes[i] != 0 && produces_alt(codes[i])) mask |= uint8_t(1u << (i / codes_per_modifier));
  return mask ? mask : uint8_t(XCB_MOD_MASK_1);
}

}  // namespace

X11ModifierKeys::X11ModifierKeys(std::string display)
    : connection_(std::move(display),
                  [this](xcb_connection_t* c, xcb_window_t) { return set_up(c); }) {}

bool X11ModifierKeys::set_up(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
  if (!xkb || !xkb->present) return false;  // every X server in use has XKB
  auto use = x11_reply(xcb_xkb_use_extension_reply, c,
                       xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION));
  if (!use || !use->supported) return false;
  // A new keymap or a moved modifier arrives as an event (XKB's or the core
  // MappingNotify); only then is the Alt modifier looked up again.
  constexpr uint16_t kEvents =
      XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  constexpr uint16_t kParts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
  xcb_xkb_select_events_details_t no_details{};
  xcb_xkb_select_events_aux(c, XCB_XKB_ID_USE_CORE_KBD, kEvents, 0, kEvents, kParts, kParts,
                            &no_details);
  mapping_stale_ = true;
  return true;
}

uint64_t X11ModifierKeys::current_flags() {
  xcb_connection_t* c = connection_.get();
  if (!c) return 0;

  // The mapping requests, when needed, travel with the state request: one round trip.
  const bool remap = mapping_stale_ || connection_.events_arrived();
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_get_modifier_mapping_cookie_t modifiers_cookie{};
  xcb_get_keyboard_mapping_cookie_t keyboard_cookie{};
  if (remap) {
    modifiers_cookie = xcb_get_modifier_mapping(c);
    keyboard_cookie = xcb_get_keyboard_mapping(
        c, setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1));
  }
  auto state_cookie = xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD);

  if (remap) {
    auto modifiers = x11_reply(xcb_get_modifier_mapping_reply, c, modifiers_cookie);
    auto keyboard = x11_reply(xcb_get_keyboard_mapping_reply, c, keyboard_cookie);
    if (modifiers && keyboard) {
      alt_mask_ = alt_modifier_mask(setup, modifiers.get(), keyboard.get());
      mapping_stale_ = false;
    }
  }
  auto state = x11_reply(xcb_xkb_get_state_reply, c, state_cookie);
  // Base modifiers: the keys that are down, not a latched or locked Alt.
  if (!state || !(state->baseMods & alt_mask_)) return 0;
  return platform::kModifierFlagAlternate;
}

std::unique_ptr<platform::ModifierKeys> make_modifier_keys() {
  if (x11_display_opens()) return std::make_unique<X11ModifierKeys>();
  return std::make_unique<NoModifierKeys>();
}

}  // namespace kw::linux_platform
