// The login item as a desktop session reads it: GLib parses the entry and starts
// its program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/xdg/xdg_autostart.h"

namespace kw::linux_platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class XdgAutostartTest : public testing::Test {
 protected:
  XdgAutostartTest() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal. Each test gets a folder of its own.
    char name[] = "/tmp/kw-xdg-XXXXXX";
    root_ = mkdtemp(name);
  }
  ~XdgAutostartTest() override { fs::remove_all(root_); }
  fs::path root_;
};

// The program is a script that writes the path it was started by into a marker file. Comparing
// that with the real path shows that quoting, parsing and launching together lost no character.
TEST_F(XdgAutostartTest, TheEntryStartsTheProgramByAPathWithAwkwardCharacters) {
  // The characters the Exec rules treat specially, in the folder and the name. GLib
  // (2.74) looks for the program before it expands "%%", so '%' is checked below.
  fs::path folder = root_ / "my apps \"q\" 'a' $HOME `x` \\ ~ & ; # (1) *? <|>";
  fs::create_directories(folder);
  fs::path program = folder / "run me";
  fs::path marker = root_ / "ran";
  {
    // The inner scope closes the script before it is launched; until then its text may still be
    // buffered, and Linux refuses to execute a file that is open for writing.
    std::ofstream script(program);
    script << "#!/bin/sh\necho \"$0\" > '" << marker.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  XdgAutostart item((root_ / "config").string());
  EXPECT_FALSE(item.exists());
  ASSERT_TRUE(item.write(program.string()));
  EXPECT_TRUE(item.exists());
  EXPECT_EQ(item.path(), (root_ / "config/autostart/com.quorvane.kestrowin.desktop").string());
  // The expected mode is 0644: readable by all, writable by the owner, executable by nobody.
  EXPECT_EQ(fs::status(item.path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  std::string launch = std::string("/usr/bin/python3 '") + KW_LAUNCH_ENTRY + "' '" + item.path() + "'";
  ASSERT_EQ(std::system(launch.c_str()), 0) << read_file(item.path());
  // The marker is read once, without polling, so the launcher must not return before the script
  // has written it.
  EXPECT_EQ(read_file(marker), program.string() + "\n");

  EXPECT_TRUE(item.remove());
  EXPECT_FALSE(item.exists());
  EXPECT_TRUE(item.remove()) << "nothing left to remove";
  // The folder must be empty, so a leftover temporary file would fail the test too.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "config/autostart"),
                          fs::directory_iterator()),
            0);
}

// Two layers apply in turn. Quoting puts a backslash before a double quote, dollar, backtick or
// backslash, and doubles a percent sign; the key file layer then doubles every backslash. One
// backslash in a path thus becomes two, then four, and a quote ends up behind two. Tab and newline
// are changed by the second layer alone, into \t and \n.
TEST(DesktopExecValue, QuotesThenEscapesAsAKeyFileString) {
  struct Case {
    const char* path;
    const char* value;
  };
  const Case cases[] = {
      {"/usr/bin/kestrowin", R"("/usr/bin/kestrowin")"},
      {"/opt/a b/k", R"("/opt/a b/k")"},
      {"/opt/100%/k %u", R"("/opt/100%%/k %%u")"},
      {R"(/opt/"q"/$x/`y`/k)", R"("/opt/\\"q\\"/\\$x/\\`y\\`/k")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/tab\there/new\nline", R"("/opt/tab\there/new\nline")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path), c.value) << c.path;
}

// A regular file named config stands where a folder is needed, so autostart cannot be created
// under it. The file must also come through unchanged.
TEST_F(XdgAutostartTest, AWriteThatCannotBeDoneLeavesNothing) {
  std::ofstream(root_ / "config") << "a file where the folder should be";
  XdgAutostart item((root_ / "config").string());
  EXPECT_FALSE(item.write("/usr/bin/kestrowin"));
  EXPECT_FALSE(item.exists());
  EXPECT_EQ(read_file(root_ / "config"), "a file where the folder should be");
}

TEST_F(XdgAutostartTest, AnEntryAlreadyThereIsReplacedWhole) {
  XdgAutostart item((root_ / "config").string());
  fs::create_directories(root_ / "config/autostart");
  // The old content is far longer than a new entry, so writing over it without truncating would
  // leave a tail of x's and fail the comparison.
  std::ofstream(item.path()) << std::string(10000, 'x');
  ASSERT_TRUE(item.write("/usr/bin/kestrowin"));
  EXPECT_EQ(read_file(item.path()), autostart_entry("/usr/bin/kestrowin"));
}

}  // namespace
}  // namespace kw::linux_platform
