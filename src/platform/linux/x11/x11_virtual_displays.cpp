#include "platform/linux/x11/x11_virtual_displays.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/x11/x11_connection.h"
#include "platform/linux/x11/x11_display_timings.h"

namespace kw::linux_platform {

namespace {

constexpr uint32_t kRandrMajor = 1;
constexpr uint32_t kRandrMinor = 2;
constexpr double kMmPerInch = 25.4;
// The resolution the screen's millimetres describe: the HiDPI one with hidpi, so
// that the core protocol's figure agrees with Xft.dpi, else X's usual 96.
constexpr double kHiDpiDpi = 192;
constexpr double kNormalDpi = 96;
constexpr std::string_view kXftDpiLine = "Xft.dpi:\t192";
constexpr std::string_view kModeNamePrefix = "kestrowin-";
// Xwayland's outputs: their modes change nothing on the compositor's screen.
constexpr std::string_view kXwaylandOutputPrefix = "XWAYLAND";
// RESOURCE_MANAGER is read whole up to this many 32-bit words (16 MiB).
constexpr uint32_t kMaxResourceWords = 1u << 22;

using Resources = XcbReply<xcb_randr_get_screen_resources_current_reply_t>;
using OutputInfo = XcbReply<xcb_randr_get_output_info_reply_t>;
using CrtcInfo = XcbReply<xcb_randr_get_crtc_info_reply_t>;

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Whether an error came back for a request sent checked.
bool request_ok(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  std::free(error);
  return !error;
}

std::optional<Size> max_screen_size(xcb_connection_t* c, xcb_window_t root) {
  auto range =
      x11_reply(xcb_randr_get_screen_size_range_reply, c, xcb_randr_get_screen_size_range(c, root));
  if (!range) return std::nullopt;
  return Size{range->max_width, range->max_height};
}

std::string_view output_name(const xcb_randr_get_output_info_reply_t* info) {
  return {reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
          size_t(xcb_randr_get_output_info_name_length(info))};
}

std::span<const xcb_randr_mode_t> output_modes(const xcb_randr_get_output_info_reply_t* info) {
  return {xcb_randr_get_output_info_modes(info),
          size_t(xcb_randr_get_output_info_modes_length(info))};
}

std::span<const xcb_randr_output_t> crtc_outputs(const xcb_randr_get_crtc_info_reply_t* info) {
  return {xcb_randr_get_crtc_info_outputs(info),
          size_t(xcb_randr_get_crtc_info_outputs_length(info))};
}

// The screen's outputs and CRTCs as they are now, read with the requests that do
// not make the driver probe (the "current" resources): reading changes nothing.
struct Layout {
  Resources resources;
  xcb_randr_output_t primary = XCB_NONE;
  std::vector<std::pair<xcb_randr_output_t, OutputInfo>> outputs;  // in the server's order
  std::vector<std::pair<xcb_randr_crtc_t, CrtcInfo>> crtcs;

  xcb_timestamp_t config_timestamp() const { return resources->config_timestamp; }

  const xcb_randr_get_output_info_reply_t* output(xcb_randr_output_t id) const {
    for (const auto& [output_id, info] : outputs)
      if (output_id == id) return info.get();
    return nullptr;
  }
  const xcb_randr_get_crtc_info_reply_t* crtc(xcb_randr_crtc_t id) const {
    for (const auto& [crtc_id, info] : crtcs)
      if (crtc_id == id) return info.get();
    return nullptr;
  }

  // The mode with this name, XCB_NONE when there is none.
  xcb_randr_mode_t mode_named(std::string_view name) const {
    const xcb_randr_mode_info_t* modes =
        xcb_randr_get_screen_resources_current_modes(resources.get());
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    const char* names = reinterpret_cast<const char*>(
        xcb_randr_get_screen_resources_current_names(resources.get()));
    const size_t names_length =
        size_t(xcb_randr_get_screen_resources_current_names_length(resources.get()));
    size_t offset = 0;
    for (int i = 0; i < count; ++i) {
      if (offset + modes[i].name_len > names_length) break;
      if (std::string_view(names + offset, modes[i].name_len) == name) return modes[i].id;
      offset += modes[i].name_len;
    }
    return XCB_NONE;
  }

  // The CRTC the output can be shown on: its own, else one that drives nothing.
  // None for an output that is not connected or is Xwayland's.
  xcb_randr_crtc_t usable_crtc(xcb_randr_output_t id) const {
    const auto* info = output(id);
    if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED ||
        output_name(info).starts_with(kXwaylandOutputPrefix))
      return XCB_NONE;
    if (info->crtc != XCB_NONE) return info->crtc;
    const xcb_randr_crtc_t* possible = xcb_randr_get_output_info_crtcs(info);
    for (int i = 0; i < xcb_randr_get_output_info_crtcs_length(info); ++i)
      if (const auto* crtc_info = crtc(possible[i]); crtc_info && crtc_outputs(crtc_info).empty())
        return possible[i];
    return XCB_NONE;
  }

  // The output a display goes to: the primary when it is connected and has a
  // CRTC, else the first connected output that has one.
  std::optional<std::pair<xcb_randr_output_t, xcb_randr_crtc_t>> target() const {
    if (primary != XCB_NONE)
      if (xcb_randr_crtc_t crtc = usable_crtc(primary); crtc != XCB_NONE)
        return std::pair{primary, crtc};
    for (const auto& [id, info] : outputs)
      if (xcb_randr_crtc_t crtc = usable_crtc(id); crtc != XCB_NONE) return std::pair{id, crtc};
    return std::nullopt;
  }
};

// Every request goes out before the first reply is read: two round trips.
std::optional<Layout> read_layout(xcb_connection_t* c, xcb_window_t root) {
  Layout layout;
  auto primary_cookie = xcb_randr_get_output_primary(c, root);
  layout.resources = x11_reply(xcb_randr_get_screen_resources_current_reply, c,
                               xcb_randr_get_screen_resources_current(c, root));
  auto primary = x11_reply(xcb_randr_get_output_primary_reply, c, primary_cookie);
  if (!layout.resources) return std::nullopt;
  if (primary) layout.primary = primary->output;

  const xcb_randr_get_screen_resources_current_reply_t* res = layout.resources.get();
  const xcb_timestamp_t config = res->config_timestamp;
  std::span<const xcb_randr_output_t> output_ids(
      xcb_randr_get_screen_resources_current_outputs(res),
      size_t(xcb_randr_get_screen_resources_current_outputs_length(res)));
  std::span<const xcb_randr_crtc_t> crtc_ids(
      xcb_randr_get_screen_resources_current_crtcs(res),
      size_t(xcb_randr_get_screen_resources_current_crtcs_length(res)));
  std::vector<xcb_randr_get_output_info_cookie_t> output_cookies;
  for (xcb_randr_output_t id : output_ids)
    output_cookies.push_back(xcb_randr_get_output_info(c, id, config));
  std::vector<xcb_randr_get_crtc_info_cookie_t> crtc_cookies;
  for (xcb_randr_crtc_t id : crtc_ids)
    crtc_cookies.push_back(xcb_randr_get_crtc_info(c, id, config));

  // A reply whose status is not success was read against an older configuration:
  // the object counts as unreadable.
  for (size_t i = 0; i < output_ids.size(); ++i) {
    auto info = x11_reply(xcb_randr_get_output_info_reply, c, output_cookies[i]);
    if (info && info->status != XCB_RANDR_SET_CONFIG_SUCCESS) info.reset();
    layout.outputs.emplace_back(output_ids[i], std::move(info));
  }
  for (size_t i = 0; i < crtc_ids.size(); ++i) {
    auto info = x11_reply(xcb_randr_get_crtc_info_reply, c, crtc_cookies[i]);
    if (info && info->status != XCB_RANDR_SET_CONFIG_SUCCESS) info.reset();
    layout.crtcs.emplace_back(crtc_ids[i], std::move(info));
  }
  return layout;
}

// The screen's size in pixels and millimetres.
struct ScreenSize {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t mm_width = 0;
  uint32_t mm_height = 0;
};

// No request reports the screen's millimetres; the connection setup does, and the
// server keeps the one it hands to new clients up to date (xrandr reads it the
// same way). The setup of the long-lived connection may be old, so a short
// connection of its own reads it.
std::optional<ScreenSize> current_screen_size(const std::string& display, xcb_window_t root) {
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  std::optional<ScreenSize> size;
  if (!xcb_connection_has_error(c)) {
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it))
      if (it.data->root == root)
        size = ScreenSize{it.data->width_in_pixels, it.data->height_in_pixels,
                          it.data->width_in_millimeters, it.data->height_in_millimeters};
  }
  xcb_disconnect(c);
  return size;
}

uint32_t millimetres(uint32_t pixels, double dpi) {
  return uint32_t(std::lround(pixels * kMmPerInch / dpi));
}

// RESOURCE_MANAGER on the root window, as it is stored.
struct Property {
  bool present = false;
  xcb_atom_t type = XCB_ATOM_STRING;
  uint8_t format = 8;
  std::string bytes;
};

std::optional<Property> read_resource_manager(xcb_connection_t* c, xcb_window_t root) {
  auto reply = x11_reply(xcb_get_property_reply, c,
                         xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER,
                                          XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxResourceWords));
  // One too long to be read whole could not be put back whole.
  if (!reply || reply->bytes_after > 0) return std::nullopt;
  Property property;
  if (reply->type == XCB_NONE) return property;
  property.present = true;
  property.type = reply->type;
  property.format = reply->format;
  property.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply.get())),
                        size_t(xcb_get_property_value_length(reply.get())));
  return property;
}

bool write_resource_manager(xcb_connection_t* c, xcb_window_t root, const Property& property) {
  if (!property.present)
    return request_ok(c, xcb_delete_property_checked(c, root, XCB_ATOM_RESOURCE_MANAGER));
  const uint32_t unit = std::max<uint32_t>(property.format / 8, 1);
  return request_ok(
      c, xcb_change_property_checked(
             c, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, property.type,
             property.format, uint32_t(property.bytes.size() / unit), property.bytes.data()));
}

// Whether a resource line sets Xft.dpi ("Xft.dpi:\t96", spaces allowed around).
bool is_xft_dpi_line(std::string_view line) {
  constexpr std::string_view kName = "Xft.dpi";
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  if (!line.starts_with(kName)) return false;
  line.remove_prefix(kName.size());
  line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
  return line.starts_with(':');
}

// The resource lines with their end of line ('\n'), the last one maybe without.
std::vector<std::string_view> resource_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// The first Xft.dpi line, without its end of line; none when the text has none.
std::optional<std::string> xft_dpi_line(std::string_view text) {
  for (std::string_view line : resource_lines(text))
    if (is_xft_dpi_line(line)) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      return std::string(line);
    }
  return std::nullopt;
}

// The text with its first Xft.dpi line replaced by `line` (appended when there is
// none) and any other Xft.dpi line dropped; every Xft.dpi line dropped for none.
// Every other line stays as it was, where it was.
std::string with_xft_dpi(std::string_view text, const std::optional<std::string>& line) {
  std::string result;
  bool placed = false;
  for (std::string_view current : resource_lines(text)) {
    if (!is_xft_dpi_line(current)) {
      result += current;
      continue;
    }
    if (line && !placed) {
      result += *line;
      if (current.ends_with('\n')) result += '\n';
    }
    placed = true;
  }
  if (line && !placed) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += *line;
    result += '\n';
  }
  return result;
}

// Holds the server for the few requests that change the layout, so that no
// client sees the steps in between.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
  ~ServerGrab() {
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  xcb_connection_t* c_;
};

bool set_crtc(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t config_timestamp,
              int16_t x, int16_t y, xcb_randr_mode_t mode, uint16_t rotation,
              std::span<const xcb_randr_output_t> outputs) {
  auto reply =
      x11_reply(xcb_randr_set_crtc_config_reply, c,
                xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, config_timestamp, x, y, mode,
                                          rotation, uint32_t(outputs.size()), outputs.data()));
  return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

bool disable_crtc(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t config_timestamp) {
  return set_crtc(c, crtc, config_timestamp, 0, 0, XCB_NONE, XCB_RANDR_ROTATION_ROTATE_0, {});
}

bool fits(const xcb_randr_get_crtc_info_reply_t* crtc, uint32_t width, uint32_t height) {
  return crtc->mode == XCB_NONE ||
         (crtc->x >= 0 && crtc->y >= 0 && uint32_t(crtc->x) + crtc->width <= width &&
          uint32_t(crtc->y) + crtc->height <= height);
}

std::string mode_name(const platform::VirtualDisplayMode& mode) {
  char name[64];
  std::snprintf(name, sizeof name, "%ux%u@%g", mode.width, mode.height, mode.refresh_hz);
  return std::string(kModeNamePrefix) + name;
}

}  // namespace

// The connection, with RandR 1.2 checked on every new one; the generation tells a
// display whether the server it changed is still the one connected.
class RandrServer {
 public:
  explicit RandrServer(std::string display)
      : display_(display),
        connection_(std::move(display),
                    [this](xcb_connection_t* c, xcb_window_t) { return set_up(c); }) {}

  xcb_connection_t* get() { return connection_.get(); }
  xcb_window_t root() const { return connection_.root(); }
  uint64_t generation() const { return generation_; }
  const std::string& display() const { return display_; }

 private:
  bool set_up(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) return false;
    auto version = x11_reply(xcb_randr_query_version_reply, c,
                             xcb_randr_query_version(c, kRandrMajor, kRandrMinor));
    if (!version || version->major_version < kRandrMajor ||
        (version->major_version == kRandrMajor && version->minor_version < kRandrMinor))
      return false;
    ++generation_;
    return true;
  }

  std::string display_;
  X11Connection connection_;
  uint64_t generation_ = 0;
};

namespace {

class X11VirtualDisplay : public platform::VirtualDisplay {
 public:
  X11VirtualDisplay(std::shared_ptr<RandrServer> server, xcb_randr_output_t output)
      : server_(std::move(server)), generation_(server_->generation()), output_(output) {}
  ~X11VirtualDisplay() override { restore(); }
  X11VirtualDisplay(const X11VirtualDisplay&) = delete;
  X11VirtualDisplay& operator=(const X11VirtualDisplay&) = delete;

  uint32_t display_id() const override { return output_; }
  bool apply_settings(const platform::VirtualDisplaySettings& settings) override;

 private:
  struct AddedMode {
    xcb_randr_mode_t id = XCB_NONE;
    bool created = false;          // made here, destroyed on release
    bool added_to_output = false;  // added here, deleted from the output on release
  };
  // What the display changed, with what was there before.
  struct Changes {
    ScreenSize size;
    bool size_changed = false;
    xcb_randr_crtc_t crtc = XCB_NONE;
    int16_t x = 0;
    int16_t y = 0;
    xcb_randr_mode_t mode = XCB_NONE;
    uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
    std::vector<xcb_randr_output_t> outputs;
    bool crtc_changed = false;
    std::vector<AddedMode> modes;
    Property resources;
    std::string written_resources;
    bool resources_changed = false;
  };

  // The server this display was made on, when it is still connected.
  xcb_connection_t* connection() {
    xcb_connection_t* c = server_->get();
    return c && server_->generation() == generation_ ? c : nullptr;
  }
  // Creates the modes (or finds them) and adds them to the output; their ids in order.
  bool add_modes(xcb_connection_t* c, const Layout& layout,
                 const std::vector<platform::VirtualDisplayMode>& modes,
                 const std::vector<DisplayTimings>& timings, std::vector<xcb_randr_mode_t>& ids);
  // Sets the screen's size and shows the mode on the output's CRTC at (x, y).
  bool switch_crtc(xcb_connection_t* c, const Layout& layout, Size screen, double dpi, int16_t x,
                   int16_t y, xcb_randr_mode_t mode);
  bool set_hidpi_resources(xcb_connection_t* c);
  void restore();

  std::shared_ptr<RandrServer> server_;
  uint64_t generation_;
  xcb_randr_output_t output_;
  std::optional<Changes> changes_;
};

bool X11VirtualDisplay::apply_settings(const platform::VirtualDisplaySettings& settings) {
  restore();  // settings applied twice start from what was there before the first
  xcb_connection_t* c = connection();
  if (!c || settings.modes.empty()) return false;
  const xcb_window_t root = server_->root();

  std::vector<DisplayTimings> timings;
  for (const auto& mode : settings.modes) {
    auto t = cvt_reduced_blanking(mode.width, mode.height, mode.refresh_hz);
    if (!t) return false;
    timings.push_back(*t);
  }

  auto max = max_screen_size(c, root);
  auto layout = read_layout(c, root);
  if (!max || !layout) return false;
  const xcb_randr_crtc_t crtc = layout->usable_crtc(output_);
  const auto* crtc_info = layout->crtc(crtc);
  if (crtc == XCB_NONE || !crtc_info) return false;

  // The CRTC keeps its place (a free one goes to the origin); the screen holds it
  // and every other CRTC that shows something.
  const bool active = crtc_info->mode != XCB_NONE;
  const int16_t x = active ? crtc_info->x : 0;
  const int16_t y = active ? crtc_info->y : 0;
  if (x < 0 || y < 0) return false;
  Size screen{uint32_t(x) + timings[0].width, uint32_t(y) + timings[0].height};
  for (const auto& [id, info] : layout->crtcs) {
    if (id == crtc || !info || info->mode == XCB_NONE) continue;
    screen.width =
        std::max<uint32_t>(screen.width, uint32_t(std::max<int>(info->x + info->width, 0)));
    screen.height =
        std::max<uint32_t>(screen.height, uint32_t(std::max<int>(info->y + info->height, 0)));
  }
  if (screen.width > max->width || screen.height > max->height) return false;

  auto size = current_screen_size(server_->display(), root);
  if (!size) return false;
  Changes changes;
  changes.size = *size;
  changes.crtc = crtc;
  changes.x = crtc_info->x;
  changes.y = crtc_info->y;
  changes.mode = crtc_info->mode;
  changes.rotation = crtc_info->rotation;
  auto outputs = crtc_outputs(crtc_info);
  changes.outputs.assign(outputs.begin(), outputs.end());
  changes_ = std::move(changes);  // from here on, restore() undoes what was done

  const double dpi = settings.hidpi ? kHiDpiDpi : kNormalDpi;
  std::vector<xcb_randr_mode_t> ids;
  if (!add_modes(c, *layout, settings.modes, timings, ids) ||
      !switch_crtc(c, *layout, screen, dpi, x, y, ids.front()) ||
      (settings.hidpi && !set_hidpi_resources(c))) {
    restore();
    return false;
  }
  return true;
}

bool X11VirtualDisplay::add_modes(xcb_connection_t* c, const Layout& layout,
                                  const std::vector<platform::VirtualDisplayMode>& modes,
                                  const std::vector<DisplayTimings>& timings,
                                  std::vector<xcb_randr_mode_t>& ids) {
  const xcb_window_t root = server_->root();
  const auto on_output = output_modes(layout.output(output_));
  std::vector<std::string> names;
  for (size_t i = 0; i < modes.size(); ++i) {
    const std::string name = mode_name(modes[i]);
    // The same mode asked for twice is one mode.
    if (auto same = std::find(names.begin(), names.end(), name); same != names.end()) {
      ids.push_back(ids[size_t(same - names.begin())]);
      names.push_back(name);
      continue;
    }
    AddedMode added;
    // A mode of that name is one an earlier run left behind: it is used as it is.
    added.id = layout.mode_named(name);
    if (added.id == XCB_NONE) {
      const DisplayTimings& t = timings[i];
      xcb_randr_mode_info_t info{};
      info.width = t.width;
      info.height = t.height;
      info.dot_clock = t.pixel_clock_hz;
      info.hsync_start = t.hsync_start;
      info.hsync_end = t.hsync_end;
      info.htotal = t.htotal;
      info.vsync_start = t.vsync_start;
      info.vsync_end = t.vsync_end;
      info.vtotal = t.vtotal;
      info.name_len = uint16_t(name.size());
      info.mode_flags = (t.hsync_positive ? XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE
                                          : XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE) |
                        (t.vsync_positive ? XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE
                                          : XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE);
      auto reply =
          x11_reply(xcb_randr_create_mode_reply, c,
                    xcb_randr_create_mode(c, root, info, uint32_t(name.size()), name.data()));
      if (!reply || reply->mode == XCB_NONE) return false;
      added.id = reply->mode;
      added.created = true;
    }
    added.added_to_output =
        std::find(on_output.begin(), on_output.end(), added.id) == on_output.end();
    changes_->modes.push_back(added);  // recorded first: what was made goes again on failure
    if (added.added_to_output &&
        !request_ok(c, xcb_randr_add_output_mode_checked(c, output_, added.id))) {
      changes_->modes.back().added_to_output = false;
      return false;
    }
    ids.push_back(added.id);
    names.push_back(name);
  }
  return true;
}

bool X11VirtualDisplay::switch_crtc(xcb_connection_t* c, const Layout& layout, Size screen,
                                    double dpi, int16_t x, int16_t y, xcb_randr_mode_t mode) {
  const xcb_randr_crtc_t crtc = changes_->crtc;
  const xcb_timestamp_t config = layout.config_timestamp();
  ServerGrab grab(c);
  // A CRTC that would stick out of the new screen goes dark first; the screen
  // cannot shrink past what is shown.
  if (!fits(layout.crtc(crtc), screen.width, screen.height)) {
    changes_->crtc_changed = true;
    if (!disable_crtc(c, crtc, config)) return false;
  }
  changes_->size_changed = true;
  if (!request_ok(c, xcb_randr_set_screen_size_checked(
                         c, server_->root(), uint16_t(screen.width), uint16_t(screen.height),
                         millimetres(screen.width, dpi), millimetres(screen.height, dpi))))
    return false;
  changes_->crtc_changed = true;
  const xcb_randr_output_t outputs[] = {output_};
  return set_crtc(c, crtc, config, x, y, mode, XCB_RANDR_ROTATION_ROTATE_0, outputs);
}

bool X11VirtualDisplay::set_hidpi_resources(xcb_connection_t* c) {
  const xcb_window_t root = server_->root();
  auto before = read_resource_manager(c, root);
  if (!before || (before->present && before->format != 8)) return false;
  Property hidpi = *before;
  hidpi.present = true;
  hidpi.bytes = with_xft_dpi(before->bytes, std::string(kXftDpiLine));
  changes_->resources = std::move(*before);
  changes_->written_resources = hidpi.bytes;
  changes_->resources_changed = true;
  return write_resource_manager(c, root, hidpi);
}

void X11VirtualDisplay::restore() {
  if (!changes_) return;
  Changes changes = std::move(*changes_);
  changes_.reset();
  // A server that went away took every change with it.
  xcb_connection_t* c = connection();
  if (!c) return;
  const xcb_window_t root = server_->root();

  if (changes.size_changed || changes.crtc_changed) {
    ServerGrab grab(c);
    auto layout = read_layout(c, root);
    const auto* now = layout ? layout->crtc(changes.crtc) : nullptr;
    if (layout && now) {
      const xcb_timestamp_t config = layout->config_timestamp();
      if (changes.size_changed && !fits(now, changes.size.width, changes.size.height))
        disable_crtc(c, changes.crtc, config);
      if (changes.size_changed)
        request_ok(
            c, xcb_randr_set_screen_size_checked(c, root, changes.size.width, changes.size.height,
                                                 changes.size.mm_width, changes.size.mm_height));
      if (changes.crtc_changed)
        set_crtc(c, changes.crtc, config, changes.x, changes.y, changes.mode, changes.rotation,
                 changes.outputs);
    }
  }

  for (auto it = changes.modes.rbegin(); it != changes.modes.rend(); ++it) {
    if (it->added_to_output)
      request_ok(c, xcb_randr_delete_output_mode_checked(c, output_, it->id));
    if (it->created) request_ok(c, xcb_randr_destroy_mode_checked(c, it->id));
  }

  if (changes.resources_changed) {
    // Lines another client changed meanwhile stay; only Xft.dpi goes back.
    auto now = read_resource_manager(c, root);
    if (now && now->present && now->bytes == changes.written_resources) {
      write_resource_manager(c, root, changes.resources);
    } else if (now && now->present) {
      now->bytes = with_xft_dpi(now->bytes, xft_dpi_line(changes.resources.bytes));
      write_resource_manager(c, root, *now);
    }
  }
  xcb_flush(c);
}

}  // namespace

X11VirtualDisplays::X11VirtualDisplays(uint32_t required_width, uint32_t required_height,
                                       std::string display)
    : server_(std::make_shared<RandrServer>(std::move(display))),
      required_width_(required_width),
      required_height_(required_height) {}

X11VirtualDisplays::~X11VirtualDisplays() = default;

bool X11VirtualDisplays::classes_available() {
  xcb_connection_t* c = server_->get();
  if (!c) return false;
  auto max = max_screen_size(c, server_->root());
  if (!max || max->width < required_width_ || max->height < required_height_) return false;
  auto layout = read_layout(c, server_->root());
  return layout && layout->target();
}

bool X11VirtualDisplays::can_make_mode(const platform::VirtualDisplayMode& mode) {
  if (!cvt_reduced_blanking(mode.width, mode.height, mode.refresh_hz)) return false;
  xcb_connection_t* c = server_->get();
  if (!c) return false;
  auto max = max_screen_size(c, server_->root());
  return max && mode.width <= max->width && mode.height <= max->height;
}

std::unique_ptr<platform::VirtualDisplay> X11VirtualDisplays::create(
    const platform::VirtualDisplayDescriptor& descriptor) {
  xcb_connection_t* c = server_->get();
  if (!c) return nullptr;
  // Only where the presets fit (classes_available), and the display's own size too.
  auto max = max_screen_size(c, server_->root());
  if (!max || max->width < std::max(required_width_, descriptor.max_pixels_wide) ||
      max->height < std::max(required_height_, descriptor.max_pixels_high))
    return nullptr;
  auto layout = read_layout(c, server_->root());
  auto target = layout ? layout->target() : std::nullopt;
  if (!target) return nullptr;
  return std::make_unique<X11VirtualDisplay>(server_, target->first);
}

}  // namespace kw::linux_platform
