/*
 * Checks that settings kept in an INI file read back as they were set, reach the file with each
 * set, and come back only as a type the stored text fits. The tests share a fixture with one file
 * path in a temporary folder: they either write through one store and read through another, or put
 * raw INI text in the file first and then open a store on it. A value that is absent or does not
 * fit is expected as nullopt, never as a default.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <limits>

#include "platform/linux/qt/qt_settings.h"

namespace kw::linux_platform {
namespace {

// gtest builds a new fixture for each test, so each one starts with its own folder and no settings
// file in it.
class SettingsStoreTest : public testing::Test {
 protected:
  QString file() const { return dir_.filePath("settings.ini"); }
  // WriteOnly truncates, so the text replaces the whole file; it is flushed when `out` closes on
  // return, before a store is opened on it.
  void write_raw(const QByteArray& ini) {
    QFile out(file());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(ini);
  }

  QTemporaryDir dir_;
};

TEST_F(SettingsStoreTest, ValuesReadBackThroughTheFile) {
  QtSettingsStore writer(file());
  constexpr int64_t kIntegers[] = {0, -5, 1800, std::numeric_limits<int64_t>::max(),
                                   std::numeric_limits<int64_t>::min()};
  // Characters with a meaning in INI files or to Qt: a comma parts list entries, a semicolon
  // starts a comment, a leading @ marks an encoded value, and outer spaces are trimmed unless
  // quoted.
  const std::string kTexts[] = {"",   "192.168.1.20", "a, b", "x=y;z#w", "  padded  ",
                                "Zoë's Mic ✓", "@at", "two\nlines", "\"quoted\""};
  for (int64_t value : kIntegers) {
    writer.set_integer("Integer", value);
    EXPECT_EQ(QtSettingsStore(file()).integer("Integer"), value);
    EXPECT_EQ(writer.integer("Integer"), value);
  }
  for (bool value : {true, false}) {
    writer.set_boolean("Boolean", value);
    EXPECT_EQ(QtSettingsStore(file()).boolean("Boolean"), value);
    EXPECT_EQ(writer.boolean("Boolean"), value);
  }
  for (const auto& value : kTexts) {
    writer.set_text("Text", value);
    EXPECT_EQ(QtSettingsStore(file()).text("Text"), value) << value;
    EXPECT_EQ(writer.text("Text"), value) << value;
  }
}

// Stores on one file share Qt's cache within a process, so "written at once" is
// checked on the file itself, while the writer still lives.
TEST_F(SettingsStoreTest, EachSetIsOnDiskAtOnce) {
  QtSettingsStore writer(file());
  // A file that cannot be opened gives empty bytes, so the checks below fail instead of passing
  // unseen.
  auto on_disk = [&] {
    QFile in(file());
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
  };
  writer.set_integer("KestrowinRole", 1);
  // The newline pins the whole value: a stored 10 would not match.
  EXPECT_TRUE(on_disk().contains("KestrowinRole=1\n"));
  writer.set_boolean("AutoSyncClipboard", true);
  EXPECT_TRUE(on_disk().contains("AutoSyncClipboard=true\n"));
  writer.set_text("ManualHostIP", "10.0.0.7");
  EXPECT_TRUE(on_disk().contains("ManualHostIP=10.0.0.7\n"));
}

struct RawCase {
  const char* line;  // nullptr: the key is absent
  std::optional<int64_t> integer;
  std::optional<bool> boolean;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
};

using List = std::vector<std::string>;

// What a hand-edited or foreign file holds comes back only where it reads as
// that type.
TEST_F(SettingsStoreTest, ReadsStoredTextStrictlyByType) {
  // Numbers and booleans cross over: 12 is true, and true is 1. The twenty nines exceed the
  // int64_t maximum of 9223372036854775807, so they read as text only.
  const RawCase kCases[] = {
      {"12", 12, true, "12", List{"12"}},
      {"0", 0, false, "0", List{"0"}},
      {"-7", -7, true, "-7", List{"-7"}},
      {"true", 1, true, "true", List{"true"}},
      {"false", 0, false, "false", List{"false"}},
      {"abc", std::nullopt, std::nullopt, "abc", List{"abc"}},
      {"12abc", std::nullopt, std::nullopt, "12abc", List{"12abc"}},
      {"1.5", std::nullopt, std::nullopt, "1.5", List{"1.5"}},
      {"+3", std::nullopt, std::nullopt, "+3", List{"+3"}},
      {"99999999999999999999", std::nullopt, std::nullopt, "99999999999999999999",
       List{"99999999999999999999"}},
      {"", std::nullopt, std::nullopt, "", List{""}},
      // INI reads a list: no single text, but its entries.
      {"a, b", std::nullopt, std::nullopt, std::nullopt, List{"a", "b"}},
      {"\"a, b\"", std::nullopt, std::nullopt, "a, b", List{"a, b"}},
      {"@ByteArray(12)", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    // The other key keeps the section present when the tested key is absent.
    QByteArray ini = "[General]\nOther=1\n";
    if (c.line) ini += QByteArray("Key=") + c.line + "\n";
    write_raw(ini);
    QtSettingsStore store(file());
    SCOPED_TRACE(c.line ? c.line : "(absent)");
    EXPECT_EQ(store.integer("Key"), c.integer);
    EXPECT_EQ(store.boolean("Key"), c.boolean);
    EXPECT_EQ(store.text("Key"), c.text);
    EXPECT_EQ(store.text_list("Key"), c.list);
  }
}

TEST_F(SettingsStoreTest, UnreadableFileReadsAsEmpty) {
  // The length is given because the first byte is NUL, where a plain C string would end.
  write_raw(QByteArray("\x00\xff[[[=\n\x01", 8));
  QtSettingsStore store(file());
  EXPECT_EQ(store.integer("Key"), std::nullopt);
  store.set_integer("Key", 4);
  EXPECT_EQ(QtSettingsStore(file()).integer("Key"), 4);
}

}  // namespace
}  // namespace kw::linux_platform
