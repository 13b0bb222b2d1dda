// One fresh program per case on the StatusNotifierItem path, read back over D-Bus.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sni_tray.h"
#include "tray_testenv.h"

namespace kw::testenv {

// A start of a Debug or sanitizer build takes a while.
constexpr std::chrono::seconds kStartTimeout{15};
// The state follows an event at once and a sampled input at the next tick; this
// leaves room for a loaded machine without making the test a timing test.
constexpr std::chrono::seconds kStateTimeout{3};

// The row with this title, if the menu has one.
inline const DbusMenuItem* find_row(const DbusMenuItem& menu, std::string_view label) {
  for (const auto& row : menu.children)
    if (row.label == label) return &row;
  return nullptr;
}

// One line per row, everything a user can see of it: the check mark, the title,
// the key hint, whether it opens a submenu, whether it can be chosen. Hidden rows
// say so and nothing of their enabled state (Qt reports hidden items disabled).
inline std::vector<std::string> describe_rows(const DbusMenuItem& menu) {
  std::vector<std::string> lines;
  for (const auto& row : menu.children) {
    std::string line;
    if (row.separator()) {
      line = "----";
    } else {
      line = row.checked() ? "[x] " : "[ ] ";
      line += row.label;
      for (const auto& chord : row.shortcut) {
        line += " <";
        for (size_t i = 0; i < chord.size(); ++i) line += (i ? "+" : "") + chord[i];
        line += ">";
      }
      if (row.children_display == "submenu") line += " >>";
      if (row.visible && !row.enabled) line += " (disabled)";
    }
    if (!row.visible) line += " (hidden)";
    lines.push_back(line);
  }
  return lines;
}

class SniTrayTest : public testing::Test {
 protected:
  // Starts the program and waits until its tray item is registered and has a menu.
  void start(Launch launch) {
    launch.tray = TrayPath::StatusNotifier;
    app_ = std::make_unique<Kestrowin>(launch);
    ASSERT_TRUE(tray_.connected()) << "no session bus at " << session_bus_address(launch.tray);
    bool found = eventually(
        [&] {
          auto item = tray_.find(app_->pid());
          if (!app_->running() || !item || !tray_.menu(*item)) return false;
          item_ = *item;
          return true;
        },
        kStartTimeout);
    ASSERT_TRUE(app_->running()) << "the program ended with status " << app_->stop();
    ASSERT_TRUE(found) << "no tray item with a menu registered by the program";
  }

  std::optional<DbusMenuItem> menu() { return tray_.menu(item_); }

  // The first row's title: the headline.
  std::string headline() {
    auto rows = menu();
    return rows && !rows->children.empty() ? rows->children.front().label : "";
  }

  std::string tooltip() {
    auto props = tray_.properties(item_);
    return props ? props->tooltip_title : "";
  }

  // Waits until the headline and the tooltip read these.
  bool shows(const std::string& headline_text, const std::string& tooltip_text) {
    return eventually([&] { return headline() == headline_text && tooltip() == tooltip_text; },
                      kStateTimeout);
  }

  std::string state() { return "headline \"" + headline() + "\", tooltip \"" + tooltip() + "\""; }

  // A clean end also says the run left no error behind (a sanitizer build exits
  // with an error status when it found one).
  void TearDown() override {
    if (app_) {
      EXPECT_EQ(app_->stop(), 0) << "exit status of the program";
    }
    if (app_ && HasFailure()) std::cerr << "--- program output\n" << app_->log() << "---\n";
  }

  SniTray tray_{session_bus_address(TrayPath::StatusNotifier)};
  std::unique_ptr<Kestrowin> app_;
  SniItem item_;
};

}  // namespace kw::testenv
