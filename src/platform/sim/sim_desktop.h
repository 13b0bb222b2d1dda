// In-memory desktop services: status item and alerts, clipboard, workspace,
// settings, discovery, power, windows, keys, microphone permission, virtual displays.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "platform/platform.h"
#include "platform/sim/journal.h"

namespace kw::sim {

// Remembers the last value given to each setter, so a test can compare what the user would see.
// The core owns the item through new_status_item(); the test reaches it through
// SimUserInterface::status_item.
class SimStatusItem : public platform::StatusItem {
 public:
  void set_tooltip(const std::string& text) override { tooltip = text; }
  bool set_symbol_image(const std::string& symbol, const std::string& description) override;
  // Leaves image_description alone, so test for an empty image, not an empty description, to see
  // that no symbol is shown.
  void clear_image() override { image.clear(); }
  void set_title(const std::string& text) override { title = text; }
  void set_menu(std::shared_ptr<platform::Menu> m) override { menu = std::move(m); }

  std::set<std::string> known_symbols;  // empty: every name is known
  std::string tooltip, image, image_description, title;
  std::shared_ptr<platform::Menu> menu;
};

// Records what the core shows and answers alerts at once, without waiting for anyone. terminate()
// only leaves a journal entry and returns, so the code after it keeps running in a test.
class SimUserInterface : public platform::UserInterface {
 public:
  explicit SimUserInterface(Journal& journal) : journal_(journal) {}
  std::unique_ptr<platform::StatusItem> new_status_item() override;
  void set_main_menu(std::shared_ptr<platform::Menu> menu) override;
  void activate_ignoring_other_apps() override { journal_.add("ui.activate"); }
  platform::AlertResult run_alert(const platform::Alert& alert) override;
  void terminate() override { journal_.add("ui.terminate"); }
  bool offers_menu() const override { return menu_offered; }
  void notify(const std::string& text) override { journal_.add("ui.notify " + text); }

  std::shared_ptr<platform::Menu> main_menu;
  SimStatusItem* status_item = nullptr;
  // Copies in the order shown, including alerts that got the default answer.
  std::vector<platform::Alert> alerts_shown;
  // Used up from the front, one per alert, so queue the answers in the order the alerts will
  // appear.
  std::deque<platform::AlertResult> alert_answers;  // scripted; default: first button
  bool menu_offered = true;  // false: a terminal

 private:
  Journal& journal_;
};

// Holds either text or typed data, and lets the test act as another program through put_string()
// and put_data(). Readers get copies, so what they hold does not change with the clipboard.
class SimPasteboard : public platform::Pasteboard {
 public:
  int64_t change_count() override;
  std::optional<std::string> string() override;
  std::optional<std::vector<uint8_t>> data(platform::PasteboardType type) override;
  void clear_contents() override;
  bool set_string(std::string_view utf8) override;
  platform::ImageDecoding decode_image_file(const std::string& path,
                                            uint64_t max_pixels) override;
  void set_image(std::unique_ptr<platform::DecodedImage> image) override;
  std::optional<std::vector<uint8_t>> png_from_image_data(std::span<const uint8_t> encoded) override;

  // Test side: a dropped file decodes when it begins with the PNG signature, else
  // it is NotPng; its size is read from its IHDR chunk when it has one. Image data
  // converts to PNG (the PNG signature, then the data) when it begins with the
  // signature of one of kRasterFormats. A decoded image is its bytes, and the
  // clipboard holds them as PNG data.
  void put_string(std::string text);
  void put_data(platform::PasteboardType type, std::vector<uint8_t> bytes);

 private:
  // Guards the three fields below, so the core and the test may use the clipboard from different
  // threads. The public methods take it themselves and must not call one another while holding it,
  // since it is not recursive.
  std::mutex mutex_;
  // Starts at 0 and only grows. Writing the same text again still raises it, so a watcher sees a
  // change even when the contents are equal.
  int64_t count_ = 0;
  std::optional<std::string> text_;
  std::map<platform::PasteboardType, std::vector<uint8_t>> data_;
};

// Answers from the public fields below, which the test may change at any time. Changing apps tells
// nobody: set the new list first and then call notify(), so that handlers asking for the running
// applications see it.
class SimWorkspace : public platform::Workspace {
 public:
  std::vector<platform::RunningApplication> running_applications() override { return apps; }
  void on_application_launched_or_terminated(std::function<void()> handler) override;
  bool open_folder(const std::string& path) override;
  std::string desktop_directory() override { return desktop; }
  std::string pictures_directory() override { return pictures; }
  std::optional<std::string> localized_computer_name() override { return computer_name; }
  std::string executable_path() override { return "/usr/bin/kestrowin"; }

  void notify() {  // an application launched or quit
    // Runs the handlers on the calling thread. A handler must not register another one here, as
    // growing the vector would invalidate the loop.
    for (auto& h : handlers) h();
  }

  std::vector<platform::RunningApplication> apps;
  std::vector<std::function<void()>> handlers;
  // Folders the core asked to open, in order; nothing is really opened and the request succeeds.
  std::vector<std::string> opened;
  std::string desktop = "/tmp/Desktop";
  std::string pictures = "/tmp/Pictures";
  // None until the test sets it, which exercises the core's path for a computer without a name.
  std::optional<std::string> computer_name;
};

// Keeps typed values in a map and journals each access by the core, so a test can check which keys
// are read or written and when. The typed getters share read() and the setters share write(),
// which keeps the journal complete.
class SimSettings : public platform::SettingsStore {
 public:
  explicit SimSettings(Journal& journal) : journal_(journal) {}
  using Value = std::variant<int64_t, bool, std::string, std::vector<std::string>>;

  std::optional<int64_t> integer(std::string_view key) override;
  std::optional<bool> boolean(std::string_view key) override;
  std::optional<std::string> text(std::string_view key) override;
  std::optional<std::vector<std::string>> text_list(std::string_view key) override;
  void set_integer(std::string_view key, int64_t value) override;
  void set_boolean(std::string_view key, bool value) override;
  void set_text(std::string_view key, std::string_view value) override;

  // Tests may fill or inspect this directly, which leaves no journal entry; it is also the way to
  // store a list, as there is no setter for one. The transparent comparison lets a string_view be
  // looked up without building a string.
  std::map<std::string, Value, std::less<>> values;

 private:
  const Value* read(std::string_view key);
  void write(std::string_view key, Value value);
  Journal& journal_;
};

// Discovery without a network: the core's browse and resolve requests are stored, and the test
// answers them by calling the stored functions when it chooses. Publications stay listed for as
// long as the core keeps the object it was given.
class SimDnsSd : public platform::DnsSd {
 public:
  explicit SimDnsSd(Journal& journal) : journal_(journal) {}
  std::unique_ptr<platform::ServiceBrowser> browse(const std::string& type,
                                                   const std::string& domain,
                                                   platform::BrowseEvents events) override;
  void resolve(platform::NetServiceRef service, double timeout_seconds,
               std::function<void(platform::NetServiceRef)> resolved) override;
  std::unique_ptr<platform::ServicePublication> publish(const std::string& name,
                                                        const std::string& type,
                                                        const std::string& domain,
                                                        uint16_t port) override;
  bool daemon_running() const override { return running; }
  std::string daemon_name() const override { return "Avahi"; }
  std::optional<in_addr> lookup_ipv4(const std::string& host_name) override {
    journal_.add("dnssd.lookup " + host_name);
    auto found = hosts.find(host_name);
    // A host missing from the table gives none at once, with the lookup already journalled.
    return found == hosts.end() ? std::nullopt : std::optional<in_addr>(found->second);
  }

  std::map<std::string, in_addr> hosts;  // what lookup_ipv4 finds

  bool running = true;
  // The test announces services through these; they are empty before browse() and again once the
  // browser is destroyed.
  platform::BrowseEvents events;  // of the live browser
  // Each entry pairs a service with the function awaiting its result. Entries are not removed
  // here, so a test that answers one should also take it out to avoid answering twice.
  std::vector<std::pair<platform::NetServiceRef, std::function<void(platform::NetServiceRef)>>>
      pending_resolves;
  std::vector<std::string> published;  // "name type domain port" of live publications

 private:
  Journal& journal_;
};

// The login file as a value: its content, or none when absent.
class SimLoginItem : public platform::LoginItem {
 public:
  explicit SimLoginItem(Journal& journal) : journal_(journal) {}
  std::string path() override { return "/home/user/.config/autostart/kestrowin.desktop"; }
  bool exists() override { return file.has_value(); }
  bool write(const std::string& executable) override;
  bool remove() override;

  std::optional<std::string> file;  // the executable it starts
  bool fail_writes = false;
  bool fail_removal = false;

 private:
  Journal& journal_;
};

// Hands out assertion ids and tracks those not yet released, so a test can tell whether the core
// would still keep the machine awake.
class SimPower : public platform::Power {
 public:
  explicit SimPower(Journal& journal) : journal_(journal) {}
  std::optional<uint32_t> create_assertion(const std::string& type,
                                           const std::string& name) override;
  void release_assertion(uint32_t id) override;

  bool fail = false;
  // Empty once each assertion made has been released, which makes it the check for a leak.
  std::set<uint32_t> held;

 private:
  Journal& journal_;
  // Ids count up from 1 and are not reused after a release, so a stale id cannot release a newer
  // assertion.
  uint32_t next_ = 1;
};

class SimWindowList : public platform::WindowList {
 public:
  // Filters as the X11 list does, so the watchdog sees what it would see there.
  std::optional<std::vector<platform::WindowInfo>> on_screen_windows(
      const platform::OwnerFilter& wanted) override {
    // Without a filter the whole list is returned, including windows that have no owner name. If
    // the list itself is none, that is passed on as a failed query whatever the filter.
    if (!windows || !wanted) return windows;
    auto list = *windows;
    // With a filter, a window without an owner name is dropped before the filter is asked. Given
    // owners "A", "B" and none, a filter that accepts "A" leaves one window.
    std::erase_if(list, [&](const auto& w) { return !w.owner_name || !wanted(*w.owner_name); });
    return list;
  }
  // An empty list means no windows are open; set it to none to make the query fail.
  std::optional<std::vector<platform::WindowInfo>> windows = std::vector<platform::WindowInfo>{};
};

class SimKeys : public platform::ModifierKeys {
 public:
  uint64_t current_flags() override { return flags; }
  uint64_t flags = 0;
};

// Starts out authorized, so tests that do not care about permission need no set-up.
class SimMicPermission : public platform::MicPermission {
 public:
  platform::MicAuthorization status() override { return authorization; }
  // Holds the answer back, as a user would who has not yet decided. The test calls the stored
  // function with its choice, and must set authorization as well, since answering does not change
  // what status() reports.
  void request(std::function<void(bool)> done) override { pending.push_back(std::move(done)); }

  platform::MicAuthorization authorization = platform::MicAuthorization::Authorized;
  std::vector<std::function<void(bool)>> pending;
};

// Makes displays that exist only as a count and a copy of their settings. The switches let a test
// fail each stage separately: no support at all, a mode that cannot be made, or settings that are
// refused.
class SimVirtualDisplays : public platform::VirtualDisplays {
 public:
  explicit SimVirtualDisplays(Journal& journal) : journal_(journal) {}
  bool classes_available() override { return available; }
  bool can_make_mode(const platform::VirtualDisplayMode& mode) override;
  std::unique_ptr<platform::VirtualDisplay> create(
      const platform::VirtualDisplayDescriptor& descriptor) override;

  bool available = true;
  std::set<uint32_t> failing_widths;  // modes of these widths cannot be made
  // Displays created and not yet destroyed; back to 0 when the core has let go of them all.
  int live = 0;
  // Shared by all displays of this service and kept after a display is destroyed, so it can still
  // be checked afterwards.
  platform::VirtualDisplaySettings applied;  // the last settings applied to a display
  bool fail_apply = false;

 private:
  Journal& journal_;
};

// Time stands still until the test stores a new value, so timeouts can be checked without waiting:
// adding 60 to now makes a minute pass at once.
class SimClock : public platform::Clock {
 public:
  int64_t now_seconds() override { return now.load(); }
  // Atomic so that the test can move the time while another thread reads it.
  std::atomic<int64_t> now{1'700'000'000};
};

}  // namespace kw::sim
