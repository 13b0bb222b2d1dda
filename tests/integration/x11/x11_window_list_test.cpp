// The window list on the fixture's desktop (Xvfb + openbox), with windows this
// process makes: what is listed, in which order, and what each entry says.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "platform/linux/x11/x11_window_list.h"
#include "x11_testenv.h"

namespace kw::linux_platform {
namespace {

using testenv::eventually;
using testenv::NewWindow;
using testenv::TestWindows;

// An exited child not reaped yet: neither its executable nor its command line can
// be read any more, only its comm.
class Zombie {
 public:
  // The child takes the given name and leaves through _exit, which skips the exit handlers and
  // buffered output it inherited from the test program.
  explicit Zombie(const char* name) {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name);
      _exit(0);
    }
    // fork() can return before the child has exited, so this waits for state Z, the third field of
    // stat. Splitting at spaces works only while the name has none, as in "(zombie-owner)".
    eventually([&] {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string pid, comm, state;
      return stat >> pid >> comm >> state && state == "Z";
    });
  }
  // Reaping ends the zombie and frees its pid, so the object must outlive every scan that relies
  // on that pid.
  ~Zombie() { waitpid(pid_, nullptr, 0); }
  uint32_t pid() const { return uint32_t(pid_); }

 private:
  pid_t pid_;
};

uint32_t pid_that_cannot_exist() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  uint32_t max = 0;
  in >> max;
  // The kernel hands out pids below pid_max, so with a limit of 32768 the result 32769 belongs to
  // no process.
  return max + 1;
}

class X11WindowListTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a display name
  // that is not empty.
  void SetUp() override {
    display_ = testenv::x11_display(testenv::x11_dir());
    ASSERT_FALSE(display_.empty()) << "no desktop under " << testenv::x11_dir();
    setenv("DISPLAY", display_.c_str(), 1);  // the backend's default display
  }

  // Widths of the listed windows among `widths`, in list order.
  static std::vector<int> order(const std::vector<platform::WindowInfo>& list,
                                const std::set<int>& widths) {
    // Windows of other tests or programs, and entries without a width, are passed over, so they
    // cannot disturb a comparison of the order.
    std::vector<int> found;
    for (const auto& w : list)
      if (w.width && widths.count(int(*w.width))) found.push_back(int(*w.width));
    return found;
  }

  std::string display_;
};

TEST_F(X11WindowListTest, DescribesEachOnScreenWindow) {
  const std::string self = testenv::own_executable_name();
  // With a name of 15 bytes or fewer, comm and the executable's file name would be equal, and the
  // owner check could not tell which of them was used.
  ASSERT_GT(self.size(), 15u) << "the name must be longer than comm keeps";
  const uint32_t me = uint32_t(getpid());
  Zombie zombie("zombie-owner");

  // Where listed is false the loop stops after checking for absence, so owner, alpha and layer are
  // only fillers in those rows.
  struct Case {
    const char* what;
    NewWindow window;
    bool listed;
    std::optional<std::string> owner;
    double alpha;
    int64_t layer;
  };
  // Every window has its own width, to find it in the list.
  const Case cases[] = {
      {"normal", {.width = 401, .height = 201, .pid = me}, true, self, 1.0, 0},
      {"dialog", {.width = 402, .height = 202, .types = {"DIALOG"}, .pid = me}, true, self, 1.0, 8},
      {"notification", {.width = 413, .height = 213, .types = {"NOTIFICATION"}, .pid = me},
       true, self, 1.0, 8},
      {"modal", {.width = 403, .height = 203, .states = {"MODAL"}, .pid = me}, true, self, 1.0, 8},
      {"kept above", {.width = 404, .height = 204, .states = {"ABOVE"}, .pid = me},
       true, self, 1.0, 8},
      {"transparent", {.width = 405, .height = 205, .opacity = 0, .pid = me}, true, self, 0.0, 0},
      {"half transparent",
       {.width = 406, .height = 206, .opacity = 0x7fffffff, .pid = me}, true, self, 0.5, 0},
      {"exited owner: its comm is no name", {.width = 407, .height = 207, .pid = zombie.pid()},
       true, "KwTest", 1.0, 0},
      {"owner only by class",
       {.width = 408, .height = 208, .pid = pid_that_cannot_exist(), .wm_class = "KwClassOnly"},
       true, "KwClassOnly", 1.0, 0},
      {"no pid", {.width = 409, .height = 209, .wm_class = "KwNoPid"}, true, "KwNoPid", 1.0, 0},
      {"dock", {.width = 410, .height = 30, .types = {"DOCK"}, .pid = me}, false, {}, 0, 0},
      {"desktop", {.width = 411, .height = 211, .types = {"DESKTOP"}, .pid = me}, false, {}, 0, 0},
      {"minimised", {.width = 412, .height = 212, .pid = me, .iconic = true}, false, {}, 0, 0},
  };

  TestWindows windows(display_);
  ASSERT_TRUE(windows.ok());
  for (const auto& c : cases) windows.create(c.window);
  // The wait matters most for the rows that must be absent: dock, desktop and minimised windows
  // have to be missing because the list leaves them out, not because the manager has yet to see
  // them.
  ASSERT_TRUE(eventually([&] { return windows.managed(); }));

  X11WindowList list;
  auto scan = list.on_screen_windows({});
  ASSERT_TRUE(scan.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An entry without a width matches no case, since an empty optional never equals a number.
    auto it = std::find_if(scan->begin(), scan->end(),
                           [&](const auto& w) { return w.width == c.window.width; });
    if (!c.listed) {
      EXPECT_TRUE(it == scan->end()) << "listed, but it is no on-screen window";
      continue;
    }
    ASSERT_TRUE(it != scan->end()) << "not listed";
    EXPECT_EQ(it->owner_name, c.owner);
    ASSERT_TRUE(it->alpha.has_value());
    // The tolerance is needed for the half transparent row: 0x7fffffff / 0xffffffff is just under
    // 0.5, by about 1e-10.
    EXPECT_NEAR(*it->alpha, c.alpha, 1e-6);
    EXPECT_EQ(it->layer, c.layer);
    EXPECT_EQ(it->height, c.window.height);
  }
}

// The first window names this process as its owner, while the other two have no pid and go by
// their class. Only 602 matches the filter, and its remaining fields must still be filled in.
TEST_F(X11WindowListTest, AnOwnerFilterLeavesTheOtherWindowsOut) {
  const uint32_t me = uint32_t(getpid());
  TestWindows windows(display_);
  ASSERT_TRUE(windows.ok());
  windows.create({.width = 601, .height = 301, .pid = me});
  windows.create({.width = 602, .height = 302, .types = {"DIALOG"}, .wm_class = "KwWanted"});
  windows.create({.width = 603, .height = 303, .wm_class = "KwNotWanted"});
  ASSERT_TRUE(eventually([&] { return windows.managed(); }));

  X11WindowList list;
  auto scan = list.on_screen_windows([](std::string_view owner) { return owner == "KwWanted"; });
  ASSERT_TRUE(scan.has_value());
  // This has to be fatal: it proves that 602 is in the scan, so the iterator found below can be
  // dereferenced.
  ASSERT_EQ(order(*scan, {601, 602, 603}), std::vector<int>{602});
  auto wanted = std::find_if(scan->begin(), scan->end(), [](const auto& w) { return w.width == 602; });
  EXPECT_EQ(wanted->owner_name, "KwWanted");
  EXPECT_EQ(wanted->layer, 8);
  EXPECT_EQ(wanted->height, 302);
  EXPECT_EQ(wanted->alpha, 1.0);
}

TEST_F(X11WindowListTest, ListsFrontMostFirst) {
  TestWindows windows(display_);
  ASSERT_TRUE(windows.ok());
  X11WindowList list;
  // A scan without a result becomes an empty order, which equals neither expected one, so the
  // polling goes on.
  auto widths = [&] {
    auto scan = list.on_screen_windows({});
    return scan ? order(*scan, {501, 502, 503, 504}) : std::vector<int>{};
  };
  // Mapped one after the other, each goes on top of the one before; the kept-above
  // one stays over all of them.
  windows.create({.width = 501, .states = {"ABOVE"}});
  std::vector<xcb_window_t> normal;
  for (uint16_t width : {502, 503, 504}) {
    // Each window has to be managed before the next is created, or the manager could take them on
    // in another order and the expected stacking would not be certain.
    ASSERT_TRUE(eventually([&] { return windows.managed(); }));
    normal.push_back(windows.create({.width = width}));
  }
  ASSERT_TRUE(eventually([&] { return windows.managed(); }));
  const std::vector<int> stacked{501, 504, 503, 502};
  // The order is polled as well, since managed() checks that windows are listed and viewable, not
  // how they are stacked. The second widths() call only serves the failure message.
  EXPECT_TRUE(eventually([&] { return widths() == stacked; })) << testing::PrintToString(widths());

  // normal[0] is the window of width 502, at the back until now. It passes 504 and 503 but stays
  // under 501, which is kept above.
  windows.raise(normal[0]);
  const std::vector<int> raised{501, 502, 504, 503};
  EXPECT_TRUE(eventually([&] { return widths() == raised; })) << testing::PrintToString(widths());
}

}  // namespace
}  // namespace kw::linux_platform
