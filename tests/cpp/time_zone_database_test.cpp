/*
 * Tests the zone lookup: find_zone searches a list of folders in order and is expected to return
 * one shared NamedZone per name and folder list, even across threads. It should also pass over
 * entries that are not regular files and explain each failure as text. The ZoneDatabase fixture
 * builds its folders under a fresh mkdtemp directory that is removed after every test. Zone files
 * come from the TZif writer with one fixed offset. is_safe_zone_name is checked against a table of
 * names, and one test reads the host's own zone folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "time/zone_database.hpp"
#include "tzif_writer.hpp"

namespace tickloom {
namespace {

using testing::TzifFile;

// A zone file with one fixed offset and no transitions.
std::vector<unsigned char> fixed_zone_file(std::int32_t offset) {
  TzifFile file;
  // A single type (offset, not DST, designation 0) and no times, so offset_at gives `offset` for
  // any instant, as the tests check at 0.
  file.data.types = {{offset, 0, 0}};
  // With the footer cleared, only the two framing newlines follow the 64-bit block.
  file.footer.clear();
  return testing::tzif_bytes(file);
}

// Folders of zone files under a fresh temporary folder, removed afterwards.
class ZoneDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so on success `pattern` holds the created folder's
    // path.
    char pattern[] = "/tmp/tickloom-zones-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // `path` below the root, with its folders; returns the full path.
  std::string write(const std::string& path, const std::vector<unsigned char>& bytes) {
    const std::filesystem::path full = root_ / path;
    std::filesystem::create_directories(full.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any lookup reads it.
    std::ofstream(full, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return full.string();
  }
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(root_ / name);
    return (root_ / name).string();
  }

  std::filesystem::path root_;
};

std::string error_text(const Result<const NamedZone*>& found) {
  // Yields the error's message only on failure, so a failed ASSERT prints why the lookup failed.
  return found.ok() ? "found" : message(found.error());
}

TEST_F(ZoneDatabase, TakesTheZoneFromTheFirstFolderThatHasIt) {
  const std::vector<std::string> folders = {folder("a"), folder("b"), folder("c")};
  // Folder a stays empty while b and c both hold the zone; an offset of 3600 rather than 7200
  // shows that b won.
  write("b/Test/Zone", fixed_zone_file(3600));
  write("c/Test/Zone", fixed_zone_file(7200));
  const auto found = find_zone("Test/Zone", folders);
  ASSERT_TRUE(found.ok()) << error_text(found);
  EXPECT_EQ(found.value()->name, "Test/Zone");
  EXPECT_EQ(found.value()->rules.offset_at(0), 3600);
}

TEST_F(ZoneDatabase, ReadsEachZoneOnceAndSharesIt) {
  const std::vector<std::string> folders = {folder("a")};
  const std::string path = write("a/Shared", fixed_zone_file(3600));
  const NamedZone* first = find_zone("Shared", folders).value();
  // The file is gone before the second lookup, so getting the same pointer back proves the zone
  // was not read again.
  std::filesystem::remove(path);
  EXPECT_EQ(find_zone("Shared", folders).value(), first);

  // Another list of folders is another lookup.
  write("b/Shared", fixed_zone_file(-3600));
  const std::vector<std::string> others = {folder("b")};
  const NamedZone* other = find_zone("Shared", others).value();
  EXPECT_NE(other, first);
  EXPECT_EQ(other->rules.offset_at(0), -3600);
}

TEST_F(ZoneDatabase, ThreadsLookingUpOneZoneGetOneCopy) {
  const std::vector<std::string> folders = {folder("a")};
  write("a/Race", fixed_zone_file(3600));
  std::vector<const NamedZone*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot i, so `seen` needs no lock, and the joins below come
    // before any read.
    threads.emplace_back([&, i] { seen[i] = find_zone("Race", folders).value(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const NamedZone* zone : seen) EXPECT_EQ(zone, seen[0]);
}

// A folder, a FIFO (which a plain open would wait on for ever) or anything
// else that is no regular file is not a zone: the search goes on.
TEST_F(ZoneDatabase, PassesOverWhatIsNoRegularFile) {
  const std::vector<std::string> folders = {folder("a"), folder("b"), folder("c")};
  folder("a/Odd");
  // The folder in a and the FIFO in b come before the real file in c, so the search must pass both
  // kinds of non-file to succeed.
  ASSERT_EQ(::mkfifo((root_ / "b/Odd").c_str(), 0600), 0);
  write("c/Odd", fixed_zone_file(3600));
  testing::expect_completes(
      [&] {
        const auto found = find_zone("Odd", folders);
        ASSERT_TRUE(found.ok()) << error_text(found);
        EXPECT_EQ(found.value()->rules.offset_at(0), 3600);
      },
      "a FIFO named like a zone");
}

TEST_F(ZoneDatabase, ExplainsEveryFailure) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  // Magic and version byte only, with no header counts, which the lookup should report as
  // truncated.
  write("a/Broken", {'T', 'Z', 'i', 'f', '2'});
  write("a/Text", {'h', 'e', 'l', 'l', 'o'});
  // One byte past 1 MiB, just over the size limit named in the expected message.
  write("a/Huge", std::vector<unsigned char>((1 << 20) + 1, 'x'));
  const std::vector<std::string> folders = {a, b};
  EXPECT_EQ(error_text(find_zone("Mars/Base", folders)),
            "unknown time zone 'Mars/Base': no such zone in " + a + ", " + b);
  // An empty folder list gets its own message rather than an empty list of searched folders.
  EXPECT_EQ(error_text(find_zone("UTC", {})), "unknown time zone 'UTC': no zone folder to search");
  EXPECT_EQ(
      error_text(find_zone("Broken", folders)),
      "unknown time zone 'Broken': " + a + "/Broken is not a valid zone file (truncated data)");
  EXPECT_EQ(error_text(find_zone("Text", folders)),
            "unknown time zone 'Text': " + a + "/Text is not a valid zone file (not a TZif file)");
  EXPECT_EQ(error_text(find_zone("Huge", folders)),
            "unknown time zone 'Huge': " + a + "/Huge is not a zone file (larger than 1 MiB)");
}

// A name that could leave its folder is refused before anything is read,
// even when the file it points to is a valid zone.
TEST_F(ZoneDatabase, RefusesNamesThatLeaveTheFolder) {
  write("Secret", fixed_zone_file(3600));
  const std::vector<std::string> folders = {folder("zones")};
  // A leading parent step, a parent step after a real part, and an absolute path, which all point
  // at the valid Secret file.
  const std::string names[] = {"../Secret", "zones/../../Secret", (root_ / "Secret").string()};
  for (const std::string& name : names) {
    EXPECT_EQ(error_text(find_zone(name, folders)),
              "unknown time zone '" + name +
                  "': not a zone name (a relative path without empty, '.' or '..' parts, NUL or "
                  "backslash)");
  }
}

struct NameCase {
  std::string name;
  bool safe;
};

class ZoneName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ZoneName, IsSafeOnlyInsideItsFolder) {
  EXPECT_EQ(is_safe_zone_name(GetParam().name), GetParam().safe) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ZoneName,
    ::testing::Values(NameCase{"UTC", true}, NameCase{"Europe/London", true},
                      NameCase{"America/Argentina/Salta", true}, NameCase{"Etc/GMT+5", true},
                      NameCase{"America/Port-au-Prince", true}, NameCase{"a..b", true},
                      NameCase{".hidden", true}, NameCase{"", false},
                      NameCase{"/etc/localtime", false}, NameCase{"..", false},
                      NameCase{"../x", false}, NameCase{"a/../b", false}, NameCase{"a/..", false},
                      NameCase{".", false}, NameCase{"./UTC", false}, NameCase{"a/./b", false},
                      NameCase{"a//b", false}, NameCase{"a/", false}, NameCase{"a\\b", false},
                      NameCase{"..\\x", false}, NameCase{std::string("UTC\0/../x", 9), false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Relies on the host's zone database at that path; London is one hour ahead in July and at UTC in
// December.
TEST(ZoneDatabaseSystem, FindsRealZones) {
  const std::vector<std::string> folders = {"/usr/share/zoneinfo"};
  const auto london = find_zone("Europe/London", folders);
  ASSERT_TRUE(london.ok()) << error_text(london);
  EXPECT_EQ(london.value()->rules.offset_at(testing::kUtc(2021, 7, 1)), 3600);
  EXPECT_EQ(london.value()->rules.offset_at(testing::kUtc(2021, 12, 1)), 0);
}

}  // namespace
}  // namespace tickloom
