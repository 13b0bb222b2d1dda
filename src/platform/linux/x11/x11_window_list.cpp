#include "platform/linux/x11/x11_window_list.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/linux/none/none_window_list.h"
#include "platform/linux/proc/proc_process_name.h"

namespace kw::linux_platform {

namespace {

constexpr uint32_t kMaxWindows = 65536;  // words read of the stacking list
constexpr uint32_t kMaxAtoms = 64;       // words read of a window's type and state lists
constexpr uint32_t kMaxClass = 256;      // words read of WM_CLASS
// Windows kept above the normal ones (modal, above, dialogs and notifications) sit
// on the layer of a macOS modal panel, the one the watchdog's prompt rules look for.
constexpr int64_t kModalLayer = 8;

xcb_get_property_cookie_t request_property(xcb_connection_t* c, xcb_window_t window,
                                           xcb_atom_t property, xcb_atom_t type, uint32_t words) {
  return xcb_get_property(c, 0, window, property, type, 0, words);
}

// The 32-bit items of a property of the given type; none when it is absent, of
// another type, or the window is gone.
std::span<const uint32_t> items32(const xcb_get_property_reply_t* reply, xcb_atom_t type) {
  if (!reply || reply->type != type || reply->format != 32) return {};
  return {static_cast<const uint32_t*>(xcb_get_property_value(reply)),
          size_t(xcb_get_property_value_length(reply)) / 4};
}

bool contains(std::span<const uint32_t> atoms, xcb_atom_t atom) {
  return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// WM_CLASS holds "instance\0class\0"; the class names the application.
std::optional<std::string> class_name(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 8) return std::nullopt;
  std::string_view value(static_cast<const char*>(xcb_get_property_value(reply)),
                         size_t(xcb_get_property_value_length(reply)));
  size_t end_of_instance = value.find('\0');
  if (end_of_instance == std::string_view::npos) return std::nullopt;
  value.remove_prefix(end_of_instance + 1);
  value = value.substr(0, value.find('\0'));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

X11WindowList::X11WindowList(std::string display)
    : connection_(std::move(display),
                  [this](xcb_connection_t* c, xcb_window_t) { return set_up(c); }) {}

// Atoms are the server's own numbers: interned again on every connection.
bool X11WindowList::set_up(xcb_connection_t* c) {
  const std::pair<const char*, xcb_atom_t Atoms::*> names[] = {
      {"_NET_CLIENT_LIST_STACKING", &Atoms::client_list_stacking},
      {"_NET_SUPPORTING_WM_CHECK", &Atoms::supporting_wm_check},
      {"_NET_WM_PID", &Atoms::wm_pid},
      {"_NET_WM_WINDOW_OPACITY", &Atoms::window_opacity},
      {"_NET_WM_WINDOW_TYPE", &Atoms::window_type},
      {"_NET_WM_WINDOW_TYPE_DESKTOP", &Atoms::type_desktop},
      {"_NET_WM_WINDOW_TYPE_DOCK", &Atoms::type_dock},
      {"_NET_WM_WINDOW_TYPE_DIALOG", &Atoms::type_dialog},
      {"_NET_WM_WINDOW_TYPE_NOTIFICATION", &Atoms::type_notification},
      {"_NET_WM_STATE", &Atoms::state},
      {"_NET_WM_STATE_MODAL", &Atoms::state_modal},
      {"_NET_WM_STATE_ABOVE", &Atoms::state_above},
      {"_NET_WM_STATE_HIDDEN", &Atoms::state_hidden},
  };
  std::array<xcb_intern_atom_cookie_t, std::size(names)> cookies;
  for (size_t i = 0; i < std::size(names); ++i)
    cookies[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i].first)), names[i].first);
  bool ok = true;
  for (size_t i = 0; i < std::size(names); ++i) {
    auto reply = x11_reply(xcb_intern_atom_reply, c, cookies[i]);
    if (reply)
      atoms_.*names[i].second = reply->atom;
    else
      ok = false;
  }
  return ok;
}

std::optional<std::vector<platform::WindowInfo>> X11WindowList::on_screen_windows(
    const platform::OwnerFilter& wanted) {
  xcb_connection_t* c = connection_.get();
  if (!c) return std::nullopt;
  const xcb_window_t root = connection_.root();

  // First round trip: the stacking list and the window manager's check window.
  auto stacking_cookie =
      request_property(c, root, atoms_.client_list_stacking, XCB_ATOM_WINDOW, kMaxWindows);
  auto check_cookie = request_property(c, root, atoms_.supporting_wm_check, XCB_ATOM_WINDOW, 1);
  auto stacking_reply = x11_reply(xcb_get_property_reply, c, stacking_cookie);
  auto check_reply = x11_reply(xcb_get_property_reply, c, check_cookie);
  auto check = items32(check_reply.get(), XCB_ATOM_WINDOW);
  if (!stacking_reply || stacking_reply->type != XCB_ATOM_WINDOW || check.size() != 1)
    return std::nullopt;
  auto stacking = items32(stacking_reply.get(), XCB_ATOM_WINDOW);

  // Owners first, front-most (last) window first: the server's time goes with the
  // number of requests, so a window whose owner is not wanted costs one request
  // (two without _NET_WM_PID), not seven. Each round trip sends every request at once.
  struct Candidate {
    xcb_window_t window;
    std::optional<std::string> owner;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(stacking.size());
  {
    std::vector<xcb_get_property_cookie_t> pids;
    pids.reserve(stacking.size());
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      candidates.push_back({*it, std::nullopt});
      pids.push_back(request_property(c, *it, atoms_.wm_pid, XCB_ATOM_CARDINAL, 1));
    }
    std::unordered_map<uint32_t, std::optional<std::string>> names_by_pid;
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Every reply is collected, even one not needed: an uncollected one would
      // stay queued in xcb for good.
      auto reply = x11_reply(xcb_get_property_reply, c, pids[i]);
      if (auto pid = items32(reply.get(), XCB_ATOM_CARDINAL); pid.size() == 1) {
        auto [entry, added] = names_by_pid.try_emplace(pid[0]);
        if (added) entry->second = process_name("/proc", pid_t(pid[0]));
        candidates[i].owner = entry->second;
      }
    }
  }
  {
    std::vector<std::pair<size_t, xcb_get_property_cookie_t>> classes;
    for (size_t i = 0; i < candidates.size(); ++i)
      if (!candidates[i].owner)
        classes.emplace_back(i, request_property(c, candidates[i].window, XCB_ATOM_WM_CLASS,
                                                 XCB_GET_PROPERTY_TYPE_ANY, kMaxClass));
    for (auto& [i, cookie] : classes)
      candidates[i].owner = class_name(x11_reply(xcb_get_property_reply, c, cookie).get());
  }
  if (wanted)
    std::erase_if(candidates, [&](const Candidate& w) { return !w.owner || !wanted(*w.owner); });

  // Last round trip: the rest of what describes each window still wanted, and the
  // check window naming itself, which holds only while its manager lives.
  struct Requests {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t type, state, opacity;
  };
  std::vector<Requests> requests;
  requests.reserve(candidates.size());
  for (const Candidate& w : candidates) {
    requests.push_back({
        xcb_get_window_attributes(c, w.window),
        xcb_get_geometry(c, w.window),
        request_property(c, w.window, atoms_.window_type, XCB_ATOM_ATOM, kMaxAtoms),
        request_property(c, w.window, atoms_.state, XCB_ATOM_ATOM, kMaxAtoms),
        request_property(c, w.window, atoms_.window_opacity, XCB_ATOM_CARDINAL, 1),
    });
  }
  auto alive_cookie = request_property(c, check[0], atoms_.supporting_wm_check, XCB_ATOM_WINDOW, 1);

  std::vector<platform::WindowInfo> windows;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Requests& r = requests[i];
    auto attributes = x11_reply(xcb_get_window_attributes_reply, c, r.attributes);
    auto geometry = x11_reply(xcb_get_geometry_reply, c, r.geometry);
    auto type_reply = x11_reply(xcb_get_property_reply, c, r.type);
    auto state_reply = x11_reply(xcb_get_property_reply, c, r.state);
    auto opacity_reply = x11_reply(xcb_get_property_reply, c, r.opacity);

    // A window destroyed since the list was read answers with errors: not on screen.
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    auto types = items32(type_reply.get(), XCB_ATOM_ATOM);
    auto states = items32(state_reply.get(), XCB_ATOM_ATOM);
    // Hidden: minimised by a manager that keeps such windows mapped.
    if (contains(types, atoms_.type_desktop) || contains(types, atoms_.type_dock) ||
        contains(states, atoms_.state_hidden))
      continue;

    platform::WindowInfo info;
    info.owner_name = std::move(candidates[i].owner);
    auto opacity = items32(opacity_reply.get(), XCB_ATOM_CARDINAL);
    info.alpha = opacity.size() == 1 ? opacity[0] / double(UINT32_MAX) : 1.0;
    bool kept_above = contains(states, atoms_.state_modal) ||
                      contains(states, atoms_.state_above) ||
                      contains(types, atoms_.type_dialog) ||
                      contains(types, atoms_.type_notification);
    info.layer = kept_above ? kModalLayer : 0;
    info.width = geometry->width;
    info.height = geometry->height;
    windows.push_back(std::move(info));
  }

  auto alive_reply = x11_reply(xcb_get_property_reply, c, alive_cookie);
  auto alive = items32(alive_reply.get(), XCB_ATOM_WINDOW);
  // A list that stopped half-way is no list, and neither is one left by a dead manager.
  if (xcb_connection_has_error(c) || alive.size() != 1 || alive[0] != check[0]) return std::nullopt;
  return windows;
}

std::unique_ptr<platform::WindowList> make_window_list() {
  if (x11_display_opens()) return std::make_unique<X11WindowList>();
  return std::make_unique<NoWindowList>();
}

}  // namespace kw::linux_platform
