// The X servers of the RandR tests and the test's own view of them: a snapshot of
// everything RandR shows (screen size in pixels and millimetres, modes, outputs,
// CRTCs, the primary output, the configuration timestamps) and the root window's
// RESOURCE_MANAGER, read on a connection of the test's own with requests that
// make no driver probe, so that reading changes nothing either.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kw::testenv {

// The fixtures' servers (started by ctest): the Xorg dummy and a plain Xvfb desktop.
std::string dummy_dir();
std::string xvfb_dir();
// The DISPLAY (":N") of the server under dir; empty when none runs.
std::string display_of(const std::string& dir);

struct RandrMode {
  uint32_t id = 0;
  std::string name;
  uint16_t width = 0, height = 0;
  uint32_t dot_clock = 0;
  uint16_t hsync_start = 0, hsync_end = 0, htotal = 0, hskew = 0;
  uint16_t vsync_start = 0, vsync_end = 0, vtotal = 0;
  uint32_t flags = 0;
  double refresh_hz() const { return htotal && vtotal ? double(dot_clock) / htotal / vtotal : 0; }
  bool operator==(const RandrMode&) const = default;
};

struct RandrOutput {
  uint32_t id = 0;
  std::string name;
  uint32_t crtc = 0;
  uint8_t connection = 0;
  uint32_t mm_width = 0, mm_height = 0;
  std::vector<uint32_t> modes;
  uint16_t preferred = 0;
  std::vector<uint32_t> crtcs;
  std::vector<uint32_t> clones;
  bool operator==(const RandrOutput&) const = default;
};

struct RandrCrtc {
  uint32_t id = 0;
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0;
  uint32_t mode = 0;
  uint16_t rotation = 0, rotations = 0;
  std::vector<uint32_t> outputs;
  std::vector<uint32_t> possible;
  bool operator==(const RandrCrtc&) const = default;
};

struct RandrLayout {
  uint16_t width = 0, height = 0;        // the screen in pixels
  uint32_t mm_width = 0, mm_height = 0;  // and millimetres
  uint16_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;
  uint32_t primary = 0;
  std::vector<RandrMode> modes;
  std::vector<RandrOutput> outputs;
  std::vector<RandrCrtc> crtcs;
  bool resources_present = false;  // RESOURCE_MANAGER
  uint32_t resources_type = 0;
  std::string resources;
  bool operator==(const RandrLayout&) const = default;

  const RandrOutput* output(uint32_t id) const;
  const RandrOutput* output_named(const std::string& name) const;
  const RandrCrtc* crtc(uint32_t id) const;
  const RandrMode* mode(uint32_t id) const;
};

// The layout and RandR's two timestamps: a probe that changed nothing leaves the
// timestamps too as they were.
struct RandrSnapshot {
  RandrLayout layout;
  uint32_t timestamp = 0;         // the last configuration change
  uint32_t config_timestamp = 0;  // the last time the driver looked at the outputs
  bool operator==(const RandrSnapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RandrLayout& layout);
std::ostream& operator<<(std::ostream& out, const RandrSnapshot& snapshot);

// None when the server cannot be read.
std::optional<RandrSnapshot> randr_snapshot(const std::string& display);

// Sets RESOURCE_MANAGER (type STRING) on the root window; none deletes it.
bool set_resource_manager(const std::string& display, const std::optional<std::string>& text);

struct ProcessResult {
  int status = -1;  // exit status, -1 when it did not exit
  std::string out;
  std::string err;
};
// Runs the kestrowin executable with one argument and DISPLAY set (unset for empty).
ProcessResult run_kestrowin(const std::string& argument, const std::string& display);

}  // namespace kw::testenv
