/*
 * Reads a server's whole RandR state over a short-lived XCB connection, prints it, writes or
 * deletes RESOURCE_MANAGER, and runs the kestrowin executable with its output captured. A snapshot
 * first takes the screen size from the connection setup, then the resource list, and then asks
 * about each output and CRTC the list names; a missing reply gives up the whole snapshot. The
 * values are copied out of the XCB replies into plain structs, so a result outlives the connection
 * and can be compared with another or looked up by id. No state is kept between calls, as each
 * function connects, or opens its files, anew.
 */
#include "randr_testenv.h"

#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace kw::testenv {

namespace {

// XCB hands out replies from malloc, so they must go back through free and not delete.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Takes ownership of r and lets T be deduced at the call. A null r, which is what XCB returns on
// failure, gives an empty pointer to test.
template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r);
}

// Blocks until the command ends. -1 stands both for a shell that could not be started and for one
// ended by a signal.
int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the list, because items points into a reply that is freed soon after. A negative count is
// taken as 0.
template <class T>
std::vector<uint32_t> ids(const T* items, int count) {
  return std::vector<uint32_t>(items, items + std::max(count, 0));
}

// Goes back to decimal after each id, since std::hex stays set on the stream: ids 63 and 64 print
// as [0x3f,0x40].
void print_ids(std::ostream& out, const std::vector<uint32_t>& list) {
  out << '[';
  for (size_t i = 0; i < list.size(); ++i)
    out << (i ? "," : "") << "0x" << std::hex << list[i] << std::dec;
  out << ']';
}

}  // namespace

std::string dummy_dir() { return KW_RANDR_DUMMY_DIR; }
std::string xvfb_dir() { return KW_RANDR_XVFB_DIR; }

// Reads the first line only; a missing file leaves the string empty.
std::string display_of(const std::string& dir) {
  std::ifstream in(dir + "/display");
  std::string display;
  std::getline(in, display);
  return display;
}

// The pointer, here and in the lookups below, goes into the layout's own vector: it holds only
// while the layout lives and that vector is unchanged. An unknown id gives nullptr.
const RandrOutput* RandrLayout::output(uint32_t id) const {
  for (const auto& o : outputs)
    if (o.id == id) return &o;
  return nullptr;
}

const RandrOutput* RandrLayout::output_named(const std::string& name) const {
  for (const auto& o : outputs)
    if (o.name == name) return &o;
  return nullptr;
}

const RandrCrtc* RandrLayout::crtc(uint32_t id) const {
  for (const auto& c : crtcs)
    if (c.id == id) return &c;
  return nullptr;
}

const RandrMode* RandrLayout::mode(uint32_t id) const {
  for (const auto& m : modes)
    if (m.id == id) return &m;
  return nullptr;
}

// A shortened view: hskew, an output's possible CRTCs and clones, a CRTC's possible rotations and
// outputs, and the type of RESOURCE_MANAGER are compared by operator== but not printed. Two
// unequal layouts can therefore print alike.
std::ostream& operator<<(std::ostream& out, const RandrLayout& l) {
  out << "screen " << l.width << "x" << l.height << " (" << l.mm_width << "x" << l.mm_height
      << " mm, range " << l.min_width << "x" << l.min_height << ".." << l.max_width << "x"
      << l.max_height << "), primary 0x" << std::hex << l.primary << std::dec << "\n";
  for (const auto& m : l.modes)
    out << "  mode 0x" << std::hex << m.id << std::dec << " \"" << m.name << "\" " << m.width << "x"
        << m.height << " " << m.dot_clock << " Hz " << m.hsync_start << "/" << m.hsync_end << "/"
        << m.htotal << " " << m.vsync_start << "/" << m.vsync_end << "/" << m.vtotal << " flags "
        << m.flags << "\n";
  for (const auto& o : l.outputs) {
    // The cast makes connection print as a number; a uint8_t would go out as a character.
    out << "  output 0x" << std::hex << o.id << std::dec << " " << o.name << " crtc 0x" << std::hex
        << o.crtc << std::dec << " connection " << int(o.connection) << " " << o.mm_width << "x"
        << o.mm_height << " mm modes ";
    print_ids(out, o.modes);
    out << " preferred " << o.preferred << "\n";
  }
  for (const auto& c : l.crtcs) {
    out << "  crtc 0x" << std::hex << c.id << std::dec << " " << c.width << "x" << c.height << "+"
        << c.x << "+" << c.y << " mode 0x" << std::hex << c.mode << std::dec << " rotation "
        << c.rotation << " outputs ";
    print_ids(out, c.outputs);
    out << "\n";
  }
  // Tells a property that is there but empty, printed as "", from one that is absent.
  out << "  RESOURCE_MANAGER "
      << (l.resources_present ? "\"" + l.resources + "\"" : std::string("absent")) << "\n";
  return out;
}

std::ostream& operator<<(std::ostream& out, const RandrSnapshot& s) {
  return out << "timestamps " << s.timestamp << "/" << s.config_timestamp << "\n" << s.layout;
}

std::optional<RandrSnapshot> randr_snapshot(const std::string& display) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
  // xcb_connect returns an object even when it fails, and that too must be disconnected; the owner
  // does so on every return below.
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return std::nullopt;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen the display string names: for ":5.1" screen_number is 1, so the iterator
  // moves once.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::nullopt;
  const xcb_screen_t* screen = it.data;
  const xcb_window_t root = screen->root;

  auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
  if (!version) return std::nullopt;

  RandrSnapshot snapshot;
  RandrLayout& l = snapshot.layout;
  // A new connection's setup carries the screen's size as it is now.
  l.width = screen->width_in_pixels;
  l.height = screen->height_in_pixels;
  l.mm_width = screen->width_in_millimeters;
  l.mm_height = screen->height_in_millimeters;

  auto range = reply(
      xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, root), nullptr));
  auto primary =
      reply(xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr));
  // The "current" request returns what the server already knows; plain GetScreenResources may make
  // it look at the hardware again, which could move config_timestamp.
  auto res = reply(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  // The length counts 4-byte units, so 1u << 22 allows 16 MiB. Any type is accepted, so that the
  // type found can be recorded, and the 0 after c keeps the property from being deleted by the
  // read.
  auto property =
      reply(xcb_get_property_reply(c,
                                   xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 22),
                                   nullptr));
  if (!range || !primary || !res || !property) return std::nullopt;
  l.min_width = range->min_width;
  l.min_height = range->min_height;
  l.max_width = range->max_width;
  l.max_height = range->max_height;
  l.primary = primary->output;
  snapshot.timestamp = res->timestamp;
  snapshot.config_timestamp = res->config_timestamp;
  // For a property that does not exist the server answers with type None and no bytes, which
  // leaves resources empty.
  l.resources_present = property->type != XCB_NONE;
  l.resources_type = property->type;
  l.resources.assign(static_cast<const char*>(xcb_get_property_value(property.get())),
                     size_t(xcb_get_property_value_length(property.get())));

  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res.get());
  const char* names =
      reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(res.get()));
  // The mode names arrive as one run of characters without terminators, in the order of the modes.
  // With "1920x1080" and "1280x720" the second starts at offset 9, and offset ends at 17.
  size_t offset = 0;
  for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(res.get()); ++i) {
    const auto& m = modes[i];
    // Filled by position, so the order here must follow the fields of RandrMode.
    l.modes.push_back({m.id, std::string(names + offset, m.name_len), m.width, m.height,
                       m.dot_clock, m.hsync_start, m.hsync_end, m.htotal, m.hskew, m.vsync_start,
                       m.vsync_end, m.vtotal, m.mode_flags});
    offset += m.name_len;
  }

  const xcb_timestamp_t config = res->config_timestamp;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res.get()); ++i) {
    auto o = reply(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[i], config), nullptr));
    if (!o) return std::nullopt;
    RandrOutput out;
    out.id = outputs[i];
    out.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(o.get())),
                    size_t(xcb_randr_get_output_info_name_length(o.get())));
    out.crtc = o->crtc;
    out.connection = o->connection;
    out.mm_width = o->mm_width;
    out.mm_height = o->mm_height;
    out.modes = ids(xcb_randr_get_output_info_modes(o.get()),
                    xcb_randr_get_output_info_modes_length(o.get()));
    // A count, not an id: the first num_preferred entries of modes are the preferred ones.
    out.preferred = o->num_preferred;
    out.crtcs = ids(xcb_randr_get_output_info_crtcs(o.get()),
                    xcb_randr_get_output_info_crtcs_length(o.get()));
    out.clones = ids(xcb_randr_get_output_info_clones(o.get()),
                     xcb_randr_get_output_info_clones_length(o.get()));
    l.outputs.push_back(std::move(out));
  }
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  // CRTCs that are switched off are kept as well, with mode 0 and no outputs.
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
    auto info = reply(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], config), nullptr));
    if (!info) return std::nullopt;
    RandrCrtc crtc;
    crtc.id = crtcs[i];
    crtc.x = info->x;
    crtc.y = info->y;
    crtc.width = info->width;
    crtc.height = info->height;
    crtc.mode = info->mode;
    crtc.rotation = info->rotation;
    crtc.rotations = info->rotations;
    crtc.outputs = ids(xcb_randr_get_crtc_info_outputs(info.get()),
                       xcb_randr_get_crtc_info_outputs_length(info.get()));
    crtc.possible = ids(xcb_randr_get_crtc_info_possible(info.get()),
                        xcb_randr_get_crtc_info_possible_length(info.get()));
    l.crtcs.push_back(std::move(crtc));
  }
  return snapshot;
}

// Writes to the root of the first screen, whichever screen display names. An empty text leaves a
// property that is present and empty, unlike nullopt, which removes it; removing one that is
// absent also succeeds.
bool set_resource_manager(const std::string& display, const std::optional<std::string>& text) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool ok = !xcb_connection_has_error(c);
  if (ok) {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_void_cookie_t cookie =
        text
            ? xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER,
                                          XCB_ATOM_STRING, 8, uint32_t(text->size()), text->data())
            : xcb_delete_property_checked(c, root, XCB_ATOM_RESOURCE_MANAGER);
    // Waits for the server to handle the request, so the change is in place before the connection
    // closes and a snapshot taken afterwards sees it. Null means no error.
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    ok = !error;
    std::free(error);
  }
  xcb_disconnect(c);
  return ok;
}

// Runs the program through the shell and waits for it, so both output files are complete when they
// are read. The argument and display are put in single quotes and must hold none themselves.
ProcessResult run_kestrowin(const std::string& argument, const std::string& display) {
  namespace fs = std::filesystem;
  // The pid keeps test processes running side by side off each other's files; calls within one
  // process reuse the names and so must not overlap.
  const std::string base =
      (fs::temp_directory_path() / ("kw-randr-run-" + std::to_string(getpid()))).string();
  std::string command = "env -u WAYLAND_DISPLAY ";
  // env takes its -u options before assignments, so WAYLAND_DISPLAY is dropped first. Display ":5"
  // gives: env -u WAYLAND_DISPLAY DISPLAY=':5' followed by the program.
  command += display.empty() ? "-u DISPLAY " : "DISPLAY='" + display + "' ";
  command += "'" KW_KESTROWIN_EXE "' '" + argument + "' >'" + base + ".out' 2>'" + base + ".err'";
  ProcessResult result;
  result.status = shell(command);
  result.out = read_file(base + ".out");
  result.err = read_file(base + ".err");
  fs::remove(base + ".out");
  fs::remove(base + ".err");
  return result;
}

}  // namespace kw::testenv
