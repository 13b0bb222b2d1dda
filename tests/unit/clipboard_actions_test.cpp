/*
 * Runs the Sender's menu actions for pushing text, pulling text and pushing an image against a
 * loopback bridge server that answers, misbehaves or is absent. The table test launches one
 * delegate, then for each row resets the destination and clipboard, starts a server if the action
 * should get as far as talking, and calls the action. The exchange's result comes back through the
 * machine's dispatch queue, so that queue must be drained before the headline, journal and
 * clipboard are read. Further tests cover the notification of a push chosen from the menu, and the
 * choice and sending of screenshot files from a temporary folder.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bridge/client_limits.h"
#include "bridge/screenshots.h"
#include "delegate_fixture.h"
#include "discovery/destination.h"
#include "fake_bridge_server.h"

namespace kw {
namespace {

namespace fs = std::filesystem;
using platform::PasteboardType;
using test::Bytes;

const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
// Goes on the clipboard as OtherImage, so the Host must receive the PNG made from these bytes and
// not the bytes themselves.
const Bytes kTiff = {'I', 'I', 0x2A, 0x00, 9};

// Oversized: announces one byte more than the reply may have, then waits.
// Drips: its reply comes one byte every 2.5 s.
enum class Host { None, Down, StatusZero, WrongMagic, Answers, Oversized, Drips };

// One row of the table: an action, the Host it meets, and what must be seen afterwards on both
// sides. The rows are filled by position, so a new field has to go at the end or be added to each
// row.
struct Case {
  const char* name;
  void (KestrowinDelegate::*action)(MenuItem*);
  Host host;
  std::function<void(sim::SimMachine&)> clipboard;  // what the Sender's clipboard holds
  // Sent under Answers, StatusZero, WrongMagic and Drips. Oversized ignores it and sends no
  // payload at all.
  Bytes reply;                                     // the Host's payload when it answers
  std::string message;
  // Empty optional and empty string differ: nullopt means the clipboard holds no text, as when it
  // has just an image, while "" is what pulling an empty Host clipboard leaves behind.
  std::optional<std::string> text_after;  // the Sender's clipboard text afterwards
  // Compared only in rows that start a server. A refused reply can still have a payload here,
  // because the request went out before the reply was read.
  Bytes sent;                             // what reached the Host
};

void text(sim::SimMachine& m, const char* t) { m.pasteboard.put_string(t); }

class ClipboardActionsTest : public test::DelegateTest {
 protected:
  // The process id keeps test programs running side by side out of each other's folder, and
  // remove_all clears what an earlier process with the same id may have left. Pictures is named
  // but not created, so a missing folder is part of the normal setup.
  ClipboardActionsTest() {
    folder_ = fs::temp_directory_path() / ("kw-actions-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "Desktop");
    machine->workspace.desktop = (folder_ / "Desktop").string();
    machine->workspace.pictures = (folder_ / "Pictures").string();
  }
  ~ClipboardActionsTest() override { fs::remove_all(folder_); }
  fs::path folder_;
};

using D = KestrowinDelegate;

TEST_F(ClipboardActionsTest, ActionsAgainstHostsThatAnswerFailOrAreMissing) {
  using namespace std::chrono_literals;
  const Bytes hello = {'h', 'i'};
  // Control sequences that would act on a terminal if printed. As a pulled text they must land on
  // the clipboard unchanged; as the path in an image reply they must not show up in the message.
  // The string form is the expected clipboard, the byte form the reply.
  const std::string osc = "\x1b]0;owned\x07\x1b]52;c;eA==\x07";
  const Bytes with_osc(osc.begin(), osc.end());
  auto hello_text = [](sim::SimMachine& m) { text(m, "hi"); };
  auto image_only = [](sim::SimMachine& m) { m.pasteboard.put_data(PasteboardType::Png, kPng); };
  auto nothing = [](sim::SimMachine&) {};
  // The port is part of the expected wording. The rows themselves connect to whatever free port
  // hostBridgePort was given.
  const std::string unreachable = "Could not reach Remote Host bridge (port 18996)";
  // Failures must leave the Sender's clipboard as it was. In "pull, status 0", for example, the
  // reply carries 'x' but the text stays "hi". For pulls the expected request payload is empty,
  // and for "text, status 0" it is "hi", since the Host did receive the text before refusing it.
  const Case cases[] = {
      {"text, no destination", &D::pushClipboardToRemote, Host::None, hello_text, {},
       "Select a Remote Host first", "hi", {}},
      {"text, image only", &D::pushClipboardToRemote, Host::Down, image_only, {},
       "Clipboard has no text (try Send Screenshot)", std::nullopt, {}},
      {"text, host down", &D::pushClipboardToRemote, Host::Down, hello_text, {}, unreachable,
       "hi", {}},
      {"text, status 0", &D::pushClipboardToRemote, Host::StatusZero, hello_text, {},
       unreachable, "hi", hello},
      {"text, wrong magic", &D::pushClipboardToRemote, Host::WrongMagic, hello_text, {},
       unreachable, "hi", hello},
      {"text, sent", &D::pushClipboardToRemote, Host::Answers, hello_text, {},
       "Copied text sent to Remote Host clipboard", "hi", hello},
      {"text, reply oversized", &D::pushClipboardToRemote, Host::Oversized, hello_text, {},
       unreachable, "hi", hello},
      {"pull, no destination", &D::pullClipboardFromRemote, Host::None, hello_text, {},
       "Select a Remote Host first", "hi", {}},
      {"pull, host down", &D::pullClipboardFromRemote, Host::Down, hello_text, {}, unreachable,
       "hi", {}},
      {"pull, status 0", &D::pullClipboardFromRemote, Host::StatusZero, hello_text, {'x'},
       unreachable, "hi", {}},
      {"pull, text", &D::pullClipboardFromRemote, Host::Answers, hello_text, {'n', 'e', 'w'},
       "Pulled Remote Host clipboard", "new", {}},
      {"pull, empty", &D::pullClipboardFromRemote, Host::Answers, hello_text, {},
       "Remote Host clipboard is empty", "", {}},
      {"pull, not UTF-8", &D::pullClipboardFromRemote, Host::Answers, hello_text, {0xC3, 0x28},
       "Remote Host clipboard holds no valid text", "hi", {}},
      // The clipboard is the user's data, byte for byte; the message is the app's own.
      {"pull, escape sequences", &D::pullClipboardFromRemote, Host::Answers, hello_text,
       with_osc, "Pulled Remote Host clipboard", osc, {}},
      {"pull, reply drips", &D::pullClipboardFromRemote, Host::Drips, hello_text, {'x'},
       unreachable, "hi", {}},
      {"image, no destination", &D::pushScreenshotToRemote, Host::None, image_only, {},
       "Select a Remote Host first", std::nullopt, {}},
      {"image, none anywhere", &D::pushScreenshotToRemote, Host::Down, hello_text, {},
       "No image on clipboard or Desktop screenshot found", "hi", {}},
      {"image, host down", &D::pushScreenshotToRemote, Host::Down, image_only, {},
       "Could not send image to Remote Host", std::nullopt, {}},
      {"image, wrong magic", &D::pushScreenshotToRemote, Host::WrongMagic, image_only, {},
       "Could not send image to Remote Host", std::nullopt, kPng},
      {"image, PNG sent", &D::pushScreenshotToRemote, Host::Answers, image_only, {},
       "Sent Clipboard Image to Remote Host clipboard + Drops", std::nullopt, kPng},
      {"image, path with escape sequences", &D::pushScreenshotToRemote, Host::Answers,
       image_only, with_osc, "Sent Clipboard Image to Remote Host clipboard + Drops",
       std::nullopt, kPng},
      {"image, path oversized", &D::pushScreenshotToRemote, Host::Oversized, image_only, {},
       "Could not send image to Remote Host", std::nullopt, kPng},
      {"image, other format converted", &D::pushScreenshotToRemote, Host::Answers,
       [](sim::SimMachine& m) { m.pasteboard.put_data(PasteboardType::OtherImage, kTiff); }, {},
       "Sent Clipboard Image to Remote Host clipboard + Drops", std::nullopt,
       *sim::SimPasteboard().png_from_image_data(kTiff)},
      {"image, nothing on the clipboard", &D::pushScreenshotToRemote, Host::Down, nothing, {},
       "No image on clipboard or Desktop screenshot found", std::nullopt, {}},
  };
  // One delegate serves the whole table, so anything a row changes must be reset at the top of the
  // loop or it leaks into the next.
  launch(kRoleSender);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_destination();
    // Without this call the action finds no destination, which is what Host::None stands for.
    if (c.host != Host::None) set_destination_address(test::loopback().sin_addr);
    machine->pasteboard.clear_contents();
    c.clipboard(*machine);
    // Taken after the row's own clipboard is in place, so that any later increase comes from the
    // action.
    int64_t count_before = machine->pasteboard.change_count();

    // Only an action that got past its own checks talks to the Host.
    const bool exchanges = c.host != Host::None && !c.message.starts_with("Clipboard has no") &&
                           !c.message.starts_with("No image");
    // Declared outside the branch so the server lives until its recorded request is compared at
    // the end of the row.
    std::optional<test::FakeServer> server;
    if (c.host == Host::Down || !exchanges) {
      // A free port with no listener refuses the connection. Rows that stop at the action's own
      // checks also come here, as they have no request to serve.
      delegate.hostBridgePort = test::free_tcp_port();
    } else {
      // The reply has to name the operation that was asked for, so it is worked out from the row's
      // action.
      const uint8_t op = c.action == &D::pushClipboardToRemote     ? kBridgeOpSetClipboard
                         : c.action == &D::pullClipboardFromRemote ? kBridgeOpGetClipboard
                                                                   : kBridgeOpDropImage;
      server.emplace([&c, op](int fd) {
        // The announced length alone must make the client give up. The server sends no payload and
        // keeps the connection open, waiting up to 10 s for the client to hang up, so the failure
        // cannot be put down to an early close by the server.
        if (c.host == Host::Oversized) {
          test::send_response(fd, op, 1, bridge_exchange_limits(op).max_reply + 1, {});
          pollfd hangup{fd, POLLIN, 0};
          poll(&hangup, 1, 10'000);
        } else if (c.host == Host::Drips) {
          // Each byte is progress, so a timeout longer than 2.5 s that started afresh with every
          // read would not end this exchange. The elapsed time checked below shows that the
          // exchange as a whole is bounded.
          test::drip(fd, test::response_bytes(op, 1, c.reply), 2500ms);
        } else {
          // Status 0 and the wrong magic still come with a complete, correctly sized reply, so the
          // client must reject them for that one field.
          test::send_response(fd, op, c.host == Host::StatusZero ? 0 : 1,
                              uint32_t(c.reply.size()), c.reply, c.host == Host::WrongMagic);
        }
      });
      // Set after launch: the action must use the port as it stands when the exchange starts.
      delegate.hostBridgePort = server->port;
    }
    // Drops the entries of launch and earlier rows, so the notification count below belongs to
    // this action.
    machine->journal.clear();
    // Real time, not the simulated machine's clock, because the wait happens on real sockets.
    auto start = std::chrono::steady_clock::now();
    (delegate.*c.action)(nullptr);
    // An exchange must deliver exactly one block to the dispatch queue, its result. Rows without
    // an exchange are not drained, so their message must be there as soon as the action returns.
    if (exchanges) {
      EXPECT_EQ(machine->dispatch.drain_for(std::chrono::seconds(10)), 1);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kBridgeExchangeDeadline + 1s);
    }

    EXPECT_EQ(headline(), c.message);
    // Every result is also a notification, but for a copy pushed by itself (no menu
    // item: the tick's automatic push) that arrived.
    const bool quiet = c.action == &D::pushClipboardToRemote && c.message.starts_with("Copied");
    const auto entries = machine->journal.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "ui.notify " + c.message),
              quiet ? 0 : 1);
    EXPECT_EQ(machine->pasteboard.string(), c.text_after);
    // A successful pull changes the clipboard, and the new change count must be recorded as
    // synced. Otherwise the text just pulled would look like a fresh copy made on the Sender.
    if (c.action == &D::pullClipboardFromRemote && c.message.starts_with("Pulled")) {
      EXPECT_EQ(delegate.lastSyncedPasteboardCount, machine->pasteboard.change_count());
    }
    // The pulls that may change the clipboard. An empty text counts, as it replaces "hi" with "";
    // the reply {0xC3, 0x28} is answered too but is not UTF-8, so its "no valid text" message
    // takes it out.
    const bool pulled = c.action == &D::pullClipboardFromRemote && c.host == Host::Answers &&
                        c.message.find("valid") == std::string::npos;
    if (!pulled) {
      EXPECT_EQ(machine->pasteboard.change_count(), count_before) << "clipboard untouched";
    }
    if (server) {
      EXPECT_EQ(server->request_payload, c.sent);
    }
  }
}

// Text the user chose to send is news when it arrives.
TEST_F(ClipboardActionsTest, AChosenPushIsNotified) {
  launch(kRoleSender);
  set_destination_address(test::loopback().sin_addr);
  machine->pasteboard.put_string("hi");
  test::FakeServer server([](int fd) { test::send_response(fd, kBridgeOpSetClipboard, 1, 0, {}); });
  delegate.hostBridgePort = server.port;
  machine->journal.clear();
  // The menu item as sender marks the push as chosen. The table passes nullptr, and there the same
  // success gives no notification.
  delegate.pushClipboardToRemote(delegate.pushClipboardItem.get());
  ASSERT_EQ(machine->dispatch.drain_for(std::chrono::seconds(10)), 1);
  const auto entries = machine->journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       "ui.notify Copied text sent to Remote Host clipboard"),
            1);
}

// What lies in a folder: a file with a modification time (seconds), or something else.
struct Entry {
  std::string path;  // relative to the test folder
  int64_t mtime = 0;
  // Huge is one byte over kMaxScreenshotBytes, the smallest size that must be passed over.
  enum Kind { File, Fifo, Folder, Huge } kind = File;
};

// Creates the entry below root, with any missing parent folders, and then gives it the wanted
// modification time.
void make(const fs::path& root, const Entry& e) {
  fs::path path = root / e.path;
  fs::create_directories(path.parent_path());
  switch (e.kind) {
    case Entry::File: std::ofstream(path) << "png bytes of " << e.path; break;
    case Entry::Fifo: mkfifo(path.c_str(), 0600); break;
    case Entry::Folder: fs::create_directories(path); break;
    // Growing the file by resize_file reaches the size without writing that many bytes.
    case Entry::Huge: std::ofstream(path) << "x"; fs::resize_file(path, kMaxScreenshotBytes + 1); break;
  }
  // The times come last, because writing the content would set a new modification time. Working by
  // path also matters: opening the pipe to stamp it could block with nobody at its other end.
  timespec times[2] = {{e.mtime, 0}, {e.mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_F(ClipboardActionsTest, NewestScreenshotChoice) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> chosen;  // relative path
  };
  // In the first row the times 900 and 950 are newer, but "my screenshot.png" does not begin with
  // a screenshot name and "Screenshot.jpg" is not a PNG. That leaves 100 and 200, and 200 wins
  // although its extension is in capitals.
  const Case cases[] = {
      {"names and dates",
       {{"Desktop/Screenshot 2024-05-01 at 10.00.00.png", 100},
        {"Desktop/CleanShot 2024-05-02.PNG", 200},
        {"Desktop/my screenshot.png", 900},
        {"Desktop/Screenshot.jpg", 950}},
       "Desktop/CleanShot 2024-05-02.PNG"},
      {"pictures and their Screenshots folder count",
       {{"Desktop/Screenshot a.png", 100},
        {"Pictures/screen shot b.png", 300},
        {"Pictures/Screenshots/Screenshot from 2024.png", 200}},
       "Pictures/screen shot b.png"},
      {"a tie keeps the first found", {{"Desktop/Screenshot 1.png", 100},
                                       {"Pictures/Screenshot 2.png", 100}},
       "Desktop/Screenshot 1.png"},
      {"a pipe, a folder and a huge file are passed over",
       {{"Desktop/Screenshot old.png", 100},
        {"Desktop/screenshot.png", 500, Entry::Fifo},
        {"Desktop/Screenshot dir.png", 600, Entry::Folder},
        {"Desktop/Screenshot huge.png", 700, Entry::Huge}},
       "Desktop/Screenshot old.png"},
      {"none", {{"Desktop/notes.png", 100}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the row before would otherwise compete. It also means that folders a row does not
    // mention are missing, which the search has to bear.
    fs::remove_all(folder_);
    for (const auto& e : c.entries) make(folder_, e);
    // The order of the folders settles ties: with both files at 100, the Desktop one is met first
    // and stays.
    auto found = newest_screenshot({(folder_ / "Desktop").string(), (folder_ / "Pictures").string(),
                                    (folder_ / "Pictures/Screenshots").string()});
    ASSERT_EQ(found.has_value(), c.chosen.has_value());
    if (!found) continue;
    EXPECT_EQ(found->path, (folder_ / *c.chosen).string());
    EXPECT_EQ(found->name, fs::path(*c.chosen).filename().string());
  }
}

TEST_F(ClipboardActionsTest, AScreenshotFileIsSentUnderItsOwnName) {
  // No image is put on the clipboard, so the action has to fall back to the screenshot folders,
  // here the Screenshots folder inside Pictures.
  make(folder_, {"Pictures/Screenshots/Screenshot from 2024-05-01.png", 100});
  launch(kRoleSender);
  set_destination_address(test::loopback().sin_addr);
  test::FakeServer server([](int fd) { test::send_response(fd, 4, 1, 0, {}); });
  delegate.hostBridgePort = server.port;
  delegate.pushScreenshotToRemote(nullptr);
  machine->dispatch.drain_for(std::chrono::seconds(10));
  EXPECT_EQ(headline(), "Sent Screenshot from 2024-05-01.png to Remote Host clipboard + Drops");
  // The text make wrote into the file. It must arrive byte for byte, with the file's own name in
  // the message instead of "Clipboard Image".
  const std::string content = "png bytes of Pictures/Screenshots/Screenshot from 2024-05-01.png";
  EXPECT_EQ(server.request_payload, Bytes(content.begin(), content.end()));
}

}  // namespace
}  // namespace kw
