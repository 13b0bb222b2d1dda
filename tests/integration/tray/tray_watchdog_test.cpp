// A Host stuck behind an authentication prompt on its desktop: a dialog window of
// a process named like GNOME's polkit agent. The self-check names it at once; a
// running Host reports it (its own menu and the bridge status a Sender asks for)
// only from the second scan in a row that sees it, and drops it at the first scan
// after it closed.
#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include "bridge/protocol.h"
#include "bridge/status_query.h"
#include "tray_fixture.h"

namespace kw::testenv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kAgent = "polkit-gnome-authentication-agent-1";
const std::string kLabel = "Admin Auth (polkit agent)";
// Scans run every 2 s; the second one in a row publishes.
constexpr auto kScanInterval = 2s;
// Room for a loaded machine; what is measured is printed.
constexpr auto kReportTimeout = 15s;

NamedProcess prompt(uint16_t width, uint16_t height) {
  return NamedProcess::executable(kAgent, KW_PROMPT_WINDOW_EXE,
                                  {tray_display(), std::to_string(width), std::to_string(height)});
}

// The window manager shows the prompt (the scan reads only managed windows).
bool shown() {
  return eventually([] { return xdotool("search --onlyvisible --classname '^prompt$'"); });
}

std::optional<std::string> bridge_status_prompt() {
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return query_host_status(host, kBridgePort).prompt;
}

// The self-check's one line.
std::string self_check_line() {
  std::string command = "DISPLAY='" + tray_display() + "' '" + KW_KESTROWIN_EXE +
                        "' --test-watchdog 2>&1";
  FILE* out = popen(command.c_str(), "r");
  std::string text;
  std::array<char, 256> chunk;
  while (out && fgets(chunk.data(), int(chunk.size()), out)) text += chunk.data();
  if (out) pclose(out);
  return text;
}

TEST(WatchdogSelfCheck, NamesThePromptOnScreen) {
  EXPECT_EQ(self_check_line(), "WATCHDOG_SCAN_OK alert=0 owner=none\n");
  {
    NamedProcess agent = prompt(400, 200);
    ASSERT_TRUE(shown());
    EXPECT_EQ(self_check_line(), "WATCHDOG_SCAN_OK alert=1 owner=" + kLabel + "\n");
  }
  NamedProcess small = prompt(179, 200);  // too small to be a prompt
  ASSERT_TRUE(shown());
  EXPECT_EQ(self_check_line(), "WATCHDOG_SCAN_OK alert=0 owner=none\n");
}

TEST_F(SniTrayTest, AHostReportsAPromptFromTheSecondScanAndDropsItAfterwards) {
  ASSERT_NO_FATAL_FAILURE(start({TrayPath::StatusNotifier, "Host", {"KestrowinRole=1"}}));
  auto alert_row = [&] {
    auto rows = menu();
    const DbusMenuItem* row = rows ? find_row(*rows, "Host Waiting on Prompt: " + kLabel) : nullptr;
    return row && row->visible;
  };
  ASSERT_TRUE(eventually([&] { return !bridge_status_prompt() && !alert_row(); }, kStartTimeout));

  std::optional<NamedProcess> agent = prompt(400, 200);
  ASSERT_TRUE(shown());
  const auto appeared = Clock::now();
  ASSERT_TRUE(eventually([&] { return bridge_status_prompt() == kLabel; }, kReportTimeout))
      << "the bridge status never reported the prompt";
  const auto reported = Clock::now() - appeared;
  EXPECT_TRUE(eventually(alert_row, kStateTimeout)) << "no alert row in the Host's menu";
  std::printf("reported %.2f s after the window was shown\n",
              std::chrono::duration<double>(reported).count());
  // One scan alone never reports: at least one more interval passed after a hit.
  EXPECT_GE(reported, kScanInterval - 200ms);

  agent.reset();
  const auto closed = Clock::now();
  ASSERT_TRUE(eventually([&] { return !bridge_status_prompt(); }, kReportTimeout))
      << "the prompt stayed reported after its window closed";
  EXPECT_TRUE(eventually([&] { return !alert_row(); }, kStateTimeout));
  std::printf("cleared %.2f s after the window closed\n",
              std::chrono::duration<double>(Clock::now() - closed).count());
}

}  // namespace
}  // namespace kw::testenv
