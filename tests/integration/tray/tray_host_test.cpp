// A Host as its user meets it on a machine without the virtual microphone.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tray_fixture.h"

namespace kw::testenv {
namespace {

const std::string kSetupRow = "1-Click Setup Virtual Mic Driver...";

// A sound server of its own: the set-up changes it and the user's configuration.
class FreshHostTest : public SniTrayTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(pulse("start-bare"), 0);
  }
  void TearDown() override {
    SniTrayTest::TearDown();
    pulse("stop");
  }
  static int pulse(const std::string& command) {
    std::string line = std::string("'") + KW_PULSE_SCRIPT + "' " + command + " '" +
                       tray_env_dir() + "/pulse' Fresh >/dev/null";
    return std::system(line.c_str());
  }
};

TEST_F(FreshHostTest, SetUpFromTheMenuCreatesTheDeviceKeepsItAndHidesTheRow) {
  ASSERT_NO_FATAL_FAILURE(start({TrayPath::StatusNotifier, "Fresh", {"KestrowinRole=1"}}));
  ASSERT_TRUE(shows("Host Mode: Click '1-Click Setup Virtual Mic Driver'",
                    "Kestrowin - Click to Setup Virtual Mic Driver"))
      << state();
  auto rows = menu();
  ASSERT_TRUE(rows);
  const DbusMenuItem* setup = find_row(*rows, kSetupRow);
  ASSERT_TRUE(setup && setup->visible);

  ASSERT_TRUE(tray_.click(item_, setup->id));
  // No Avahi daemon on this test's buses: ready, reachable by address only.
  EXPECT_TRUE(shows("Host Companion: Ready by Address Only (Avahi Not Running)",
                    "Kestrowin - Host Companion Ready by Address Only"))
      << state();
  rows = menu();
  ASSERT_TRUE(rows);
  setup = find_row(*rows, kSetupRow);
  EXPECT_TRUE(setup && !setup->visible);

  // The set-up writes the start-up script once the server shows the device, which
  // the menu may show first.
  const std::string path = app_->home() + "/.config/pulse/default.pa";
  std::string text;
  EXPECT_TRUE(eventually([&] {
    std::ifstream script(path);
    std::stringstream read;
    read << script.rdbuf();
    text = read.str();
    return text.find("module-remap-source source_name=BlackHole_2ch_in") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find(".include /etc/pulse/default.pa"), std::string::npos);
}

}  // namespace
}  // namespace kw::testenv
