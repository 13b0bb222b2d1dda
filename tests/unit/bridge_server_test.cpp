#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/drops.h"
#include "bridge/protocol.h"
#include "bridge/server.h"
#include "bridge/server_limits.h"
#include "host/receiver.h"
#include "services/host_status.h"
#include "sim_fixture.h"
#include "socket_helpers.h"

namespace kw {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes request(uint8_t op, const Bytes& payload, uint32_t announced) {
  auto h = encode_bridge_header(op, 0, announced);
  Bytes out(kBridgeHeaderSize + payload.size());
  std::memcpy(out.data(), h.data(), h.size());
  if (!payload.empty()) std::memcpy(out.data() + h.size(), payload.data(), payload.size());
  return out;
}
Bytes request(uint8_t op, const Bytes& payload = {}) {
  return request(op, payload, uint32_t(payload.size()));
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Answer {
  bool closed_silently = false;
  uint8_t op = 0, status = 0;
  Bytes payload;
};

class BridgeServerTest : public test::SimTest {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("kw-bridge-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
    machine->workspace.desktop = (home / "Desktop").string();
    port = test::free_tcp_port();
    g_bridge_test_in_memory = false;
    g_bridge_running = true;
    server = std::thread(host_bridge_tcp_thread, &port);
  }
  void TearDown() override {
    g_bridge_running = false;
    server.join();
    fs::remove_all(home);
  }

  // Sends raw bytes and collects the whole answer while this thread serves as
  // the main thread, as handlers hand clipboard work to it.
  Answer exchange(const Bytes& bytes) {
    auto reply = std::async(std::launch::async, [&] {
      int fd = test::connect_to(port);
      test::send_all(fd, bytes);
      shutdown(fd, SHUT_WR);  // the request is complete, or never will be
      Bytes all = test::read_until_close(fd);
      close(fd);
      return all;
    });
    while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
      machine->dispatch.drain_for(std::chrono::milliseconds(5));
    Bytes all = reply.get();
    Answer a;
    if (all.empty()) {
      a.closed_silently = true;
      return a;
    }
    EXPECT_GE(all.size(), kBridgeHeaderSize);
    BridgeHeaderBytes h{};
    std::copy_n(all.begin(), kBridgeHeaderSize, h.begin());
    auto header = decode_bridge_header(h);
    EXPECT_TRUE(header.has_value());
    a.op = h[8];
    a.status = h[9];
    EXPECT_EQ(h[10], 0);
    EXPECT_EQ(h[11], 0);
    a.payload.assign(all.begin() + kBridgeHeaderSize, all.end());
    EXPECT_EQ(header->length, a.payload.size());
    return a;
  }

  fs::path drops() const { return home / "Desktop" / "Kestrowin Drops"; }

  fs::path home;
  uint16_t port = 0;
  std::thread server;
};

TEST_F(BridgeServerTest, MalformedRequestsAreClosedWithoutAByte) {
  Bytes wrong_magic = request(kBridgeOpStatus);
  wrong_magic[0] = 'X';
  Bytes short_payload = request(kBridgeOpSetClipboard, text_bytes("abc"), 10);
  const std::pair<const char*, Bytes> cases[] = {
      {"wrong magic", wrong_magic},
      {"short header", Bytes(wrong_magic.begin(), wrong_magic.begin() + 10)},
      {"length over the limit", request(kBridgeOpStatus, {}, kBridgeMaxPayload + 1)},
      {"payload shorter than announced", short_payload},
      {"drop shorter than announced", request(kBridgeOpDropImage, Bytes(4096, 0x89), 100'000)},
      {"nothing at all", {}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_TRUE(exchange(bytes).closed_silently) << name;
  EXPECT_TRUE(!fs::exists(drops()) || fs::is_empty(drops())) << "a drop cut short leaves no file";
}

TEST_F(BridgeServerTest, OpsOutsideTheTableEchoTheOpWithStatusZero) {
  for (uint8_t op : {0, 5, 9, 255}) {
    Answer a = exchange(request(op, text_bytes("ignored")));
    EXPECT_FALSE(a.closed_silently) << "op " << int(op);
    EXPECT_EQ(a.op, op) << "op " << int(op);
    EXPECT_EQ(a.status, kBridgeStatusFailed) << "op " << int(op);
    EXPECT_TRUE(a.payload.empty()) << "op " << int(op);
  }
}

TEST_F(BridgeServerTest, LargestPayloadIsServed) {
  Answer a = exchange(request(7, Bytes(kBridgeMaxPayload, 0x5A)));
  EXPECT_FALSE(a.closed_silently);
  EXPECT_EQ(a.op, 7);
}

TEST_F(BridgeServerTest, StatusReportsTheHostValues) {
  Answer a = exchange(request(kBridgeOpStatus));
  ASSERT_EQ(a.status, kBridgeStatusOk);
  auto json = nlohmann::json::parse(a.payload);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"modalAlert":0,"modalOwner":"","sleepGuard":false,
                                            "virtualDisplay":"Off","version":"2.0.0"})"));
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()).find(' '), std::string::npos);

  publish_host_modal_owner("Keychain Prompt");
  publish_host_vdisplay_label("1920x1080 HiDPI");
  publish_host_sleep_guard(true);
  json = nlohmann::json::parse(exchange(request(kBridgeOpStatus)).payload);
  EXPECT_EQ(json["modalAlert"], 1);
  EXPECT_TRUE(json["modalAlert"].is_number());
  EXPECT_EQ(json["modalOwner"], "Keychain Prompt");
  EXPECT_EQ(json["virtualDisplay"], "1920x1080 HiDPI");
  EXPECT_EQ(json["sleepGuard"], true);
}

// A label longer than its field is cut before the character that would not fit
// whole, so the report stays valid text.
TEST_F(BridgeServerTest, LongLabelsAreCutBetweenCharacters) {
  std::string owner = std::string(126, 'a') + "\xC3\xA9tail";  // "é" would take bytes 127-128
  publish_host_modal_owner(owner);
  publish_host_vdisplay_label(std::string(62, 'b') + "\xE2\x82\xAC");  // "€" at bytes 63-65
  auto json = nlohmann::json::parse(exchange(request(kBridgeOpStatus)).payload);
  EXPECT_EQ(json["modalOwner"], std::string(126, 'a'));
  EXPECT_EQ(json["virtualDisplay"], std::string(62, 'b'));
}

TEST_F(BridgeServerTest, SetClipboardTakesOnlyValidUtf8) {
  auto& pb = machine->pasteboard;
  pb.put_string("before");
  struct Case {
    const char* name;
    Bytes payload;
    uint8_t status;
    std::optional<std::string> clipboard_after;
  };
  const Case cases[] = {
      {"broken sequence", {0xC3, 0x28}, kBridgeStatusFailed, "before"},
      {"a surrogate", {0xED, 0xA0, 0x80}, kBridgeStatusFailed, "before"},
      {"overlong", {0xC0, 0xAF}, kBridgeStatusFailed, "before"},
      {"text", text_bytes("Grüße ✓"), kBridgeStatusOk, "Grüße ✓"},
      {"empty text clears", {}, kBridgeStatusOk, ""},
  };
  for (const auto& c : cases) {
    Answer a = exchange(request(kBridgeOpSetClipboard, c.payload));
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_TRUE(a.payload.empty()) << c.name;
    EXPECT_EQ(pb.string(), c.clipboard_after) << c.name;
  }
}

TEST_F(BridgeServerTest, GetClipboardAnswersTextOrEmpty) {
  machine->pasteboard.put_string("from the host");
  Answer a = exchange(request(kBridgeOpGetClipboard, text_bytes("ignored")));
  EXPECT_EQ(a.status, kBridgeStatusOk);
  EXPECT_EQ(a.payload, text_bytes("from the host"));

  machine->pasteboard.put_data(platform::PasteboardType::Png, {0x89, 'P', 'N', 'G'});
  a = exchange(request(kBridgeOpGetClipboard));
  EXPECT_EQ(a.status, kBridgeStatusOk);
  EXPECT_TRUE(a.payload.empty());
}

TEST_F(BridgeServerTest, ImageDropsKeepEveryFileEvenWithinOneSecond) {
  machine->clock.now = 1'700'000'000;
  Bytes first = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1};
  Bytes second = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 2, 2};
  Bytes third = text_bytes("not an image");

  EXPECT_EQ(exchange(request(kBridgeOpDropImage, Bytes(8, 0x89))).status, kBridgeStatusFailed);
  machine->pasteboard.put_string("keep");
  Answer a = exchange(request(kBridgeOpDropImage, first));
  Answer b = exchange(request(kBridgeOpDropImage, second));
  fs::remove_all(drops());  // a deleted folder is made again by the next drop
  Answer c = exchange(request(kBridgeOpDropImage, third));

  time_t when = 1'700'000'000;
  tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = (drops() / ("Kestrowin-" + std::string(stamp))).string();
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), base + ".png");
  EXPECT_EQ(std::string(b.payload.begin(), b.payload.end()), base + "-2.png");
  EXPECT_EQ(std::string(c.payload.begin(), c.payload.end()), base + ".png");
  for (const Answer* x : {&a, &b, &c}) EXPECT_EQ(x->status, kBridgeStatusOk);

  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(base + ".png"), third);
  // The second image went on the clipboard; the non-image left it alone.
  EXPECT_EQ(machine->pasteboard.data(platform::PasteboardType::Png), second);
  EXPECT_EQ(std::distance(fs::directory_iterator(drops()), fs::directory_iterator()), 1);
}

// The clipboard takes images up to kBridgeMaxClipboardImagePixels, judged by the
// size the file announces; a larger one is kept as a drop all the same, and one
// line on standard error says why the clipboard did not change.
TEST_F(BridgeServerTest, ImagesTooLargeForTheClipboardAreKeptAsFilesOnly) {
  auto png_announcing = [](uint32_t width, uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
      for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(v >> shift));
    png.insert(png.end(), {8, 6, 0, 0, 0});
    return png;
  };
  struct Case {
    uint32_t width, height;
    bool on_clipboard;
  };
  const Case cases[] = {{6000, 4000, true}, {6000, 4001, false}, {8000, 8000, false}};
  static_assert(6000 * 4000 == kBridgeMaxClipboardImagePixels);
  for (const auto& c : cases) {
    std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
    machine->pasteboard.put_string("before");
    Bytes image = png_announcing(c.width, c.height);
    testing::internal::CaptureStderr();
    Answer a = exchange(request(kBridgeOpDropImage, image));
    std::string said = testing::internal::GetCapturedStderr();
    std::string path(a.payload.begin(), a.payload.end());
    EXPECT_EQ(a.status, kBridgeStatusOk) << size;
    std::ifstream file(path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(file), {}), image) << size;
    if (c.on_clipboard) {
      EXPECT_EQ(machine->pasteboard.data(platform::PasteboardType::Png), image) << size;
      EXPECT_EQ(said, "") << size;
    } else {
      EXPECT_EQ(machine->pasteboard.string(), "before") << size;
      EXPECT_EQ(said, "kestrowin: bridge drop " + path + " is " + size +
                          " pixels, more than the clipboard takes (24000000); kept as a file only\n")
          << size;
    }
  }
}

// On a file system without hard links a drop is created under its final name
// directly; an existing drop is still never replaced and no temporary file stays.
TEST(Drops, EveryDropKeepsItsOwnFileWithOrWithoutHardLinks) {
  struct Case {
    const char* name;
    int (*link)(const char*, const char*);
  };
  const Case cases[] = {
      {"hard links", ::link},
      {"no hard links", [](const char*, const char*) {
         errno = EPERM;  // what vfat answers
         return -1;
       }},
  };
  const Bytes first = text_bytes("first image"), second = text_bytes("second image");
  for (const auto& c : cases) {
    fs::path folder = fs::temp_directory_path() / ("kw-drops-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto write_drop = [&](const Bytes& image) -> std::optional<std::string> {
      auto drop = IncomingDrop::create(folder.string());
      if (!drop || !drop->append(image)) return std::nullopt;
      return std::move(*drop).finish(1'700'000'000);
    };
    g_drop_link = c.link;
    auto a = write_drop(first);
    auto b = write_drop(second);
    g_drop_link = ::link;
    ASSERT_TRUE(a && b) << c.name;
    EXPECT_TRUE(a->ends_with(".png") && !a->ends_with("-2.png")) << c.name;
    EXPECT_TRUE(b->ends_with("-2.png")) << c.name;
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read(*a), first) << c.name;
    EXPECT_EQ(read(*b), second) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2)
        << c.name << ": no temporary file stays";
    fs::remove_all(folder);
  }
}

// Once the main thread runs no more work (shutting down), a clipboard request
// cannot be carried out and says so; a drop still keeps its file.
TEST_F(BridgeServerTest, ClipboardRequestsFailOnceTheMainThreadIsGone) {
  machine->pasteboard.put_string("before");
  machine->dispatch.close();
  EXPECT_EQ(exchange(request(kBridgeOpSetClipboard, text_bytes("new"))).status,
            kBridgeStatusFailed);
  EXPECT_EQ(exchange(request(kBridgeOpGetClipboard)).status, kBridgeStatusFailed);
  Answer drop = exchange(request(kBridgeOpDropImage, text_bytes("a dropped image")));
  EXPECT_EQ(drop.status, kBridgeStatusOk);
  EXPECT_TRUE(fs::exists(std::string(drop.payload.begin(), drop.payload.end())));
  EXPECT_EQ(machine->pasteboard.string(), "before");
}

TEST_F(BridgeServerTest, AStalledClientHoldsUpOnlyItself) {
  int stalled = test::connect_to(port);
  test::send_all(stalled, Bytes(5, '2'));
  Answer a = exchange(request(kBridgeOpStatus));
  EXPECT_EQ(a.status, kBridgeStatusOk);
  close(stalled);
}

TEST_F(BridgeServerTest, ARequestAcceptedBeforeStopIsStillAnswered) {
  int fd = test::connect_to(port);
  Bytes r = request(kBridgeOpStatus);
  test::send_all(fd, Bytes(r.begin(), r.begin() + 4));
  usleep(300'000);  // more than one accept poll: the connection is with a handler now
  g_bridge_running = false;
  server.join();
  test::send_all(fd, Bytes(r.begin() + 4, r.end()));
  Bytes all = test::read_until_close(fd);
  close(fd);
  ASSERT_GE(all.size(), kBridgeHeaderSize);
  EXPECT_EQ(all[9], kBridgeStatusOk);
  g_bridge_running = true;  // TearDown stops a server again
  server = std::thread(host_bridge_tcp_thread, &port);
}

TEST_F(BridgeServerTest, InMemoryModeNeverTouchesClipboardOrDisk) {
  g_bridge_test_in_memory = true;
  machine->pasteboard.put_string("real");
  EXPECT_EQ(exchange(request(kBridgeOpSetClipboard, text_bytes("Hello Headless Mac"))).status,
            kBridgeStatusOk);
  EXPECT_EQ(exchange(request(kBridgeOpGetClipboard)).payload, text_bytes("Hello Headless Mac"));
  Answer drop = exchange(request(kBridgeOpDropImage, Bytes(16, 1)));
  EXPECT_EQ(drop.payload, text_bytes("in-memory-drop.png"));
  EXPECT_EQ(g_bridge_test_png_bytes, 16u);
  EXPECT_EQ(machine->pasteboard.string(), "real");
  EXPECT_FALSE(fs::exists(drops()));
  g_bridge_test_in_memory = false;
}

// The Host's two network services, each with its run flag.
struct HostService {
  const char* name;
  int type;
  RunFlag& running;
  std::function<void(uint16_t)> serve;
  const char* line;  // what it says when its port is taken
};
const HostService kHostServices[] = {
    {"bridge", SOCK_STREAM, g_bridge_running, [](uint16_t port) { host_bridge_tcp_thread(&port); },
     "kestrowin: bridge cannot use TCP port "},
    {"receiver", SOCK_DGRAM, g_rx_running, [](uint16_t port) { host_udp_thread(port); },
     "kestrowin: audio receiver cannot use UDP port "},
};

// A Host service whose port another program holds ends at once, leaves its run
// flag as it was and says why in one line.
class HostPorts : public test::SimTest {};

TEST_F(HostPorts, ATakenPortEndsTheServiceWithOneLine) {
  for (const auto& c : kHostServices) {
    uint16_t port = test::free_port(c.type);
    int holder = socket(AF_INET, c.type, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << c.name;
    if (c.type == SOCK_STREAM) listen(holder, 1);
    c.running = true;
    testing::internal::CaptureStderr();
    std::thread server(c.serve, port);
    server.join();  // ends at once: it could not bind
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.running) << c.name;
    EXPECT_EQ(said, c.line + std::to_string(port) + ": Address already in use\n") << c.name;
    c.running = false;
    close(holder);
  }
}

// Stopping a Host (a role switch, Quit) waits for neither service's time-out:
// cleared, the flag wakes the thread where it waits. Each is stopped while it
// waits with nothing to do, most of its idle wake-up still ahead.
TEST_F(HostPorts, AServiceEndsAsSoonAsItsFlagIsCleared) {
  constexpr auto kWaiting = std::chrono::milliseconds(100);
  for (const auto& service : kHostServices) {
    uint16_t port = test::free_port(service.type);
    service.running = true;
    std::thread thread(service.serve, port);
    std::this_thread::sleep_for(kWaiting);
    const auto cleared = std::chrono::steady_clock::now();
    service.running = false;
    thread.join();
    // Far below what is left of the receiver's idle wake-up (900 ms) after the
    // wait above, so only a thread woken by its flag passes on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - cleared,
              std::chrono::milliseconds(kReceiverIdleWakeMs) / 2 - kWaiting)
        << service.name;
  }
}

// The descriptor a waiting thread polls is readable exactly while the flag is
// clear, however often it was set or cleared before.
TEST(RunFlagTest, ItsDescriptorIsReadableExactlyWhileTheFlagIsClear) {
  RunFlag flag;
  ASSERT_GE(flag.wake_fd(), 0);
  auto readable = [&] {
    pollfd wait{flag.wake_fd(), POLLIN, 0};
    return poll(&wait, 1, 0) == 1;
  };
  EXPECT_FALSE(flag);
  EXPECT_TRUE(readable()) << "a thread started on a clear flag ends at once";
  const bool steps[] = {true, false, false, true, true, false, true};
  for (bool running : steps) {
    flag = running;
    EXPECT_EQ(bool(flag), running);
    EXPECT_EQ(readable(), !running) << "after setting it to " << running;
  }
}

}  // namespace
}  // namespace kw
