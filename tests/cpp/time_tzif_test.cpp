/*
 * Tests the TZif reader: parse_tzif turns bytes into either a TzifZone or an error string, and
 * offset_at gives the UTC offset in seconds for any int64 instant. Files are written by tzif_bytes
 * from a TzifFile description (version, data block, optional legacy block, footer rule), so each
 * test starts from a New York-shaped zone and changes one thing. The tests cover version 1 and
 * later layouts, the footer rule after the last transition, each refusal message, every truncation
 * and single-byte change, and every system zone file, with some checked against the C library's
 * offsets.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "time/tzif.hpp"
#include "tzif_writer.hpp"

namespace tickloom {
namespace {

using testing::kUtc;
using testing::tzif_bytes;
using testing::TzifCount;
using testing::TzifData;
using testing::TzifFile;
using testing::TzifType;

constexpr std::int32_t kHour = 3600;
// -4:56:02 written in seconds: 4 × 3600 + 56 × 60 + 2 = 17762.
constexpr std::int32_t kLmt = -17'762;  // New York's local mean time
constexpr std::int32_t kEst = -5 * kHour;
constexpr std::int32_t kEdt = -4 * kHour;

// On refusal it records a non-fatal failure and still returns a zone, so the test goes on and
// reports its other mismatches.
TzifZone parsed(const std::vector<unsigned char>& bytes) {
  TzifRead read = parse_tzif(bytes);
  if (!read.zone) {
    ADD_FAILURE() << "refused: " << read.error;
    return TzifZone({}, 0, std::nullopt);
  }
  return std::move(*read.zone);
}

std::string_view refusal(const std::vector<unsigned char>& bytes) {
  const TzifRead read = parse_tzif(bytes);
  // The two results are exclusive: a zone comes back exactly when the error is empty.
  EXPECT_EQ(read.zone.has_value(), read.error.empty());
  return read.error;
}

// New York in the shape zic gives it: local mean time, then EST and EDT,
// the last transition in 2007, and the rule for everything after.
TzifData new_york_data() {
  TzifData data;
  // Each type is {offset, is_dst, designation index}; indices 0, 4 and 8 point at "LMT", "EDT" and
  // "EST" in the designation string.
  data.types = {{kLmt, 0, 0}, {kEdt, 1, 4}, {kEst, 0, 8}};
  // The length is passed explicitly, because the embedded NULs would otherwise end the string
  // after "LMT".
  data.designations = std::string("LMT\0EDT\0EST\0", 12);
  data.times = {kUtc(1883, 11, 18, 17), kUtc(2006, 4, 2, 7), kUtc(2006, 10, 29, 6),
                kUtc(2007, 3, 11, 7), kUtc(2007, 11, 4, 6)};
  // Transition i switches to types[type_indices[i]]: EST from 1883, then EDT and EST in turn.
  data.type_indices = {2, 1, 2, 1, 2};
  return data;
}

TzifFile new_york_file() {
  // POSIX TZ: EST five hours west; EDT from the second Sunday of March to the first Sunday of
  // November.
  return {.version = '2', .data = new_york_data(), .footer = "EST5EDT,M3.2.0,M11.1.0"};
}

TzifFile version1_file() {
  // A zero version byte marks a version 1 file, which has no footer.
  TzifFile file{.version = '\0', .data = new_york_data()};
  // The first transition, in 1883, lies beyond 32 bits.
  file.data.times.erase(file.data.times.begin());
  // The index list must shrink along with the times, so each remaining transition keeps its own
  // type.
  file.data.type_indices.erase(file.data.type_indices.begin());
  return file;
}

// ---------------------------------------------------------------------------
// Reading

TEST(Tzif, Version1ReadsThirtyTwoBitTimesAndKeepsTheLastOffset) {
  TzifData data;
  // Type 0 is +1000 s, which is not a whole hour, so an answer taken from it can be told from the
  // others.
  data.types = {{1000, 0, 0}, {kHour, 0, 0}, {2 * kHour, 1, 0}};
  data.designations = std::string("AAA\0", 4);
  data.times = {-2'000'000'000, 0, 1'000'000'000};
  data.type_indices = {1, 2, 1};
  // Leap records and both indicator arrays are written into the file; they sit after the types, so
  // the reader must step over them, and none of the offsets below may change because of them.
  data.leap_count = 2;
  data.indicators = true;
  const TzifZone zone = parsed(tzif_bytes({.version = '\0', .data = data}));
  // Before the first transition type 0 answers; after the last one the last transition's type
  // holds up to int64 max, because a version 1 file has no footer rule.
  EXPECT_EQ(zone.offset_at(std::numeric_limits<std::int64_t>::min()), 1000);  // type 0
  EXPECT_EQ(zone.offset_at(-2'000'000'001), 1000);
  EXPECT_EQ(zone.offset_at(-2'000'000'000), kHour);
  EXPECT_EQ(zone.offset_at(-1), kHour);
  EXPECT_EQ(zone.offset_at(0), 2 * kHour);
  EXPECT_EQ(zone.offset_at(999'999'999), 2 * kHour);
  EXPECT_EQ(zone.offset_at(1'000'000'000), kHour);
  EXPECT_EQ(zone.offset_at(std::numeric_limits<std::int64_t>::max()), kHour);
}

TEST(Tzif, Version2ReadsTheSixtyFourBitBlockNotTheLegacyOne) {
  // A version 2 file carries a 32-bit legacy block ahead of the 64-bit one; here the legacy block
  // says +12 h from 1970 on, so any answer of 12 h would show the reader took the wrong block.
  TzifFile file = new_york_file();
  // A legacy block that disagrees everywhere.
  file.legacy.types = {{12 * kHour, 0, 0}};
  file.legacy.times = {0};
  file.legacy.type_indices = {0};
  const TzifZone zone = parsed(tzif_bytes(file));
  EXPECT_EQ(zone.offset_at(kUtc(1883, 11, 18, 17) - 1), kLmt);
  EXPECT_EQ(zone.offset_at(kUtc(1883, 11, 18, 17)), kEst);
  EXPECT_EQ(zone.offset_at(kUtc(2006, 7, 1)), kEdt);
  EXPECT_EQ(zone.offset_at(kUtc(2007, 11, 4, 6) - 1), kEdt);
  EXPECT_EQ(zone.offset_at(kUtc(2007, 11, 4, 6)), kEst);
}

// Past the last transition the footer's rule answers: from the table up to
// 2200, directly beyond. Both must agree with the rule itself everywhere.
TEST(Tzif, FooterRuleGovernsEveryInstantAfterTheLastTransition) {
  const TzifZone zone = parsed(tzif_bytes(new_york_file()));
  // value() throws if the rule fails to parse, which aborts the test.
  const PosixTz rule = parse_posix_tz("EST5EDT,M3.2.0,M11.1.0").value();
  // 2199, 2200 and 2201 straddle the 2200 boundary the comment above names, and 30000 is far past
  // it, so both ways of answering are compared with the rule.
  for (const std::int64_t year : {2008, 2021, 2038, 2199, 2200, 2201, 2400, 30'000}) {
    const PosixChanges changes = posix_changes_in_year(rule, year);
    // Checked one second before each change and at the change itself, so an answer one second late
    // or early would show.
    for (const std::int64_t at : {changes.dst_start, changes.dst_end}) {
      EXPECT_EQ(zone.offset_at(at - 1), posix_offset_at(rule, at - 1)) << year;
      EXPECT_EQ(zone.offset_at(at), posix_offset_at(rule, at)) << year;
    }
  }
  EXPECT_EQ(zone.offset_at(kUtc(2021, 3, 14, 7) - 1), kEst);
  EXPECT_EQ(zone.offset_at(kUtc(2021, 3, 14, 7)), kEdt);
  // A fixed seed, so the 100000 instants are the same on every run and a failure can be
  // reproduced.
  std::mt19937_64 rng(18);
  std::uniform_int_distribution<std::int64_t> instant(kUtc(2007, 11, 4, 6), kUtc(2500, 1, 1));
  for (int i = 0; i < 100'000; ++i) {
    const std::int64_t t = instant(rng);
    ASSERT_EQ(zone.offset_at(t), posix_offset_at(rule, t)) << t;
  }
}

struct FooterCase {
  const char* name;
  // Transition times in seconds since 1970, strictly ascending as the reader requires.
  std::vector<std::int64_t> times;  // each to type 1
  std::string footer;
  std::vector<std::pair<std::int64_t, std::int32_t>> expected;
};

class TzifFooter : public ::testing::TestWithParam<FooterCase> {};

// Type 0 has offset 0 and type 1 has EST's offset, so a row can tell the type table's answer from
// the footer's.
TEST_P(TzifFooter, AnswersAsExpected) {
  const FooterCase& c = GetParam();
  TzifData data;
  data.types = {{0, 0, 0}, {kEst, 0, 0}};
  data.times = c.times;
  data.type_indices.assign(c.times.size(), 1);
  const TzifZone zone = parsed(tzif_bytes({.version = '3', .data = data, .footer = c.footer}));
  for (const auto& [at, offset] : c.expected) {
    EXPECT_EQ(zone.offset_at(at), offset) << c.name << " at " << at;
  }
}

// POSIX offsets are written west-positive, so "<+01>-1" means one hour east (3600) and
// "<+0545>-5:45" means 20700. In the version 3 row, DST starts at -1:00 local standard time on
// 2024-03-31, that is 23:00 at -2 on the 30th, or 01:00Z, and ends at 0:00 local daylight time on
// 2024-10-27, also 01:00Z. A transition at int64 max leaves no later instant, so type 1 (EST)
// answers there and the rule never does.
INSTANTIATE_TEST_SUITE_P(
    Cases, TzifFooter,
    ::testing::Values(
        FooterCase{"An empty footer keeps the last offset", {100}, "", {{99, 0}, {101, kEst}}},
        FooterCase{"The rule holds strictly after the last transition, even against it",
                   {100},
                   "<+01>-1",
                   {{99, 0}, {100, kEst}, {101, kHour}, {kUtc(3000, 1, 1), kHour}}},
        FooterCase{"Without transitions a fixed rule holds at every instant, not type 0",
                   {},
                   "<+0545>-5:45",
                   {{std::numeric_limits<std::int64_t>::min(), 20'700}, {0, 20'700}}},
        FooterCase{"Without transitions a daylight rule holds at every instant",
                   {},
                   "EST5EDT,M3.2.0,M11.1.0",
                   {{kUtc(1900, 7, 1), kEdt}, {kUtc(1900, 12, 1), kEst}, {kUtc(2021, 7, 1), kEdt}}},
        FooterCase{"Version 3 rule times in the footer",
                   {100},
                   "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
                   {{kUtc(2024, 3, 31, 1) - 1, -2 * kHour},
                    {kUtc(2024, 3, 31, 1), -kHour},
                    {kUtc(2024, 10, 27, 1) - 1, -kHour},
                    {kUtc(2024, 10, 27, 1), -2 * kHour}}},
        FooterCase{"A last transition in the far future leaves the rule to answer directly",
                   {kUtc(2300, 1, 1)},
                   "EST5EDT,M3.2.0,M11.1.0",
                   {{kUtc(2300, 1, 1), kEst}, {kUtc(2300, 7, 1), kEdt}}},
        FooterCase{"A last transition at the end of time",
                   {std::numeric_limits<std::int64_t>::max()},
                   "<+01>-1",
                   {{std::numeric_limits<std::int64_t>::max(), kEst}}}),
    [](const auto& info) { return testing::test_name(info.param.name); });

TEST(Tzif, AcceptsVersionsTwoToFour) {
  // Versions 2, 3 and 4 share one layout, so the same New York file must read alike under each
  // version byte.
  for (const char version : {'2', '3', '4'}) {
    TzifFile file = new_york_file();
    file.version = version;
    EXPECT_EQ(parsed(tzif_bytes(file)).offset_at(kUtc(2021, 7, 1)), kEdt) << version;
  }
}

// ---------------------------------------------------------------------------
// Refusals

struct BrokenCase {
  const char* name;
  // Receives both the description and the bytes, so a case can rewrite the file from a changed
  // description or poke the bytes directly.
  std::function<void(TzifFile&, std::vector<unsigned char>&)> spoil;
  // The exact message expected; a refusal with any other message fails the case.
  std::string_view error;
};

class TzifRefuses : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(TzifRefuses, NamesWhatIsWrong) {
  TzifFile file = new_york_file();
  // The bytes start as the unspoiled New York file; a spoiler may replace both the description and
  // the bytes.
  std::vector<unsigned char> bytes = tzif_bytes(file);
  GetParam().spoil(file, bytes);
  EXPECT_EQ(refusal(bytes), GetParam().error) << GetParam().name;
}

// Rewrites the file after changing its description.
auto rewritten(std::function<void(TzifFile&)> change) {
  return [change](TzifFile& file, std::vector<unsigned char>& bytes) {
    change(file);
    bytes = tzif_bytes(file);
  };
}

// Overwrites one count in the header that testing::data_header_at locates, leaving the data behind
// it unchanged, so the header disagrees with the body.
auto count_set(TzifCount count, std::uint32_t value) {
  return [count, value](TzifFile& file, std::vector<unsigned char>& bytes) {
    testing::set_count(bytes, testing::data_header_at(file), count, value);
  };
}

// Version 1 is a zero byte, so '1' is refused like any unknown version. An indicator count must
// match the type count, so 1 or 2 of 3 is refused. Counts of 0xFFFFFFFF must end in "truncated
// data", not in an overflow or a wild read. Designation 12 points one past the 12-byte string.
// Offsets of -25 h and +26 h, and -2^31, lie outside the range the reader accepts. A footer
// "EST5EDT" without a rule part is refused.
INSTANTIATE_TEST_SUITE_P(Cases, TzifRefuses,
                         ::testing::
                             Values(
                                 BrokenCase{"empty", [](TzifFile&, auto& b) { b.clear(); },
                                            "not a TZif file"},
                                 BrokenCase{"wrong magic", [](TzifFile&, auto& b) { b[0] = 't'; },
                                            "not a TZif file"},
                                 BrokenCase{"version 1 spelled as a digit",
                                            [](TzifFile&, auto& b) { b[4] = '1'; },
                                            "unsupported TZif version"},
                                 BrokenCase{"version 5", [](TzifFile&, auto& b) { b[4] = '5'; },
                                            "unsupported TZif version"},
                                 BrokenCase{"second header of another version",
                                            [](TzifFile& f, auto& b) {
                                              b[testing::data_header_at(f) + 4] = '3';
                                            },
                                            "unsupported TZif version"},
                                 BrokenCase{"second header without magic",
                                            [](TzifFile& f, auto& b) {
                                              b[testing::data_header_at(f)] = 'X';
                                            },
                                            "not a TZif file"},
                                 BrokenCase{"no local time types", rewritten([](TzifFile& f) {
                                              f.data.types.clear();
                                              f.data.times.clear();
                                              f.data.type_indices.clear();
                                            }),
                                            "inconsistent counts in the header"},
                                 BrokenCase{"no designations", rewritten([](TzifFile& f) {
                                              f.data.designations.clear();
                                            }),
                                            "inconsistent counts in the header"},
                                 BrokenCase{"indicators for some types only",
                                            count_set(TzifCount::IsStd, 1),
                                            "inconsistent counts in the header"},
                                 BrokenCase{"UT indicators for some types only",
                                            count_set(TzifCount::IsUt, 2),
                                            "inconsistent counts in the header"},
                                 BrokenCase{"counts beyond the file",
                                            count_set(TzifCount::Time, 0xFFFF'FFFF),
                                            "truncated data"},
                                 BrokenCase{"leap records beyond the file",
                                            count_set(TzifCount::Leap, 0xFFFF'FFFF),
                                            "truncated data"},
                                 BrokenCase{"legacy block beyond the file",
                                            [](TzifFile&, auto& b) {
                                              testing::set_count(b, 0, TzifCount::Char,
                                                                 0xFFFF'FFFF);
                                            },
                                            "truncated data"},
                                 BrokenCase{"equal transition times", rewritten([](TzifFile& f) {
                                              f.data.times[2] = f.data.times[1];
                                            }),
                                            "transition times out of order"},
                                 BrokenCase{"descending transition times",
                                            rewritten([](TzifFile& f) {
                                              f.data.times[2] = f.data.times[1] - 1;
                                            }),
                                            "transition times out of order"},
                                 BrokenCase{
                                     "transition to a missing type",
                                     rewritten([](TzifFile& f) { f.data.type_indices[1] = 3; }),
                                     "transition to an undefined local time type"},
                                 BrokenCase{"offset 25 hours west", rewritten([](TzifFile& f) {
                                              f.data.types[1].offset = -90'000;
                                            }),
                                            "invalid local time type"},
                                 BrokenCase{"offset 26 hours east", rewritten([](TzifFile& f) {
                                              f.data.types[1].offset = 93'600;
                                            }),
                                            "invalid local time type"},
                                 BrokenCase{"offset -2^31", rewritten([](TzifFile& f) {
                                              f.data.types[1].offset =
                                                  std::numeric_limits<std::int32_t>::min();
                                            }),
                                            "invalid local time type"},
                                 BrokenCase{"daylight flag 2", rewritten([](TzifFile& f) {
                                              f.data.types[1].is_dst = 2;
                                            }),
                                            "invalid local time type"},
                                 BrokenCase{"designation past the end", rewritten([](TzifFile& f) {
                                              f.data.types[1].designation = 12;
                                            }),
                                            "invalid local time type"},
                                 BrokenCase{
                                     "designation without its NUL",
                                     rewritten(
                                         [](TzifFile& f) { f.data.designations.back() = 'X'; }),
                                     "invalid local time type"},
                                 BrokenCase{"footer not a rule", rewritten([](TzifFile& f) {
                                              f.footer = "EST5EDT";
                                            }),
                                            "footer is not a POSIX TZ rule"},
                                 BrokenCase{"footer without its first newline",
                                            [](TzifFile&, auto& b) {
                                              // Searches backwards, skipping the final byte, which
                                              // is the footer's closing newline, for the newline
                                              // that opens the footer.
                                              const auto footer =
                                                  std::find(b.rbegin() + 1, b.rend(), '\n');
                                              *footer = ' ';
                                            },
                                            "footer is not a POSIX TZ rule"},
                                 BrokenCase{"footer without its last newline",
                                            [](TzifFile&, auto& b) { b.pop_back(); },
                                            "truncated data"},
                                 BrokenCase{
                                     "missing footer",
                                     [](TzifFile& f,
                                        auto& b) { b.resize(b.size() - f.footer.size() - 2); },
                                     "truncated data"},
                                 BrokenCase{"data after the footer",
                                            [](TzifFile&, auto& b) { b.push_back('x'); },
                                            "unexpected data at the end"},
                                 BrokenCase{"data after a version 1 file",
                                            [](TzifFile& f, auto& b) {
                                              // The description is replaced too, so that file
                                              // stays consistent with the bytes.
                                              f = version1_file();
                                              b = tzif_bytes(f);
                                              b.push_back('x');
                                            },
                                            "unexpected data at the end"}),
                         [](const auto& info) { return testing::test_name(info.param.name); });

TEST(Tzif, RefusesEveryTruncation) {
  // Both layouts: version 1, which ends after one block, and version 2, which has two blocks and a
  // footer.
  for (const TzifFile& file : {version1_file(), new_york_file()}) {
    const std::vector<unsigned char> bytes = tzif_bytes(file);
    ASSERT_TRUE(parse_tzif(bytes).zone);
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      // Every proper prefix, from no bytes up to one byte short, must be refused. The shortest
      // prefixes lack even the magic, hence the second message allowed below.
      const std::vector<unsigned char> prefix(bytes.begin(), bytes.begin() + size);
      const std::string_view error = refusal(prefix);
      EXPECT_TRUE(error == "truncated data" || error == "not a TZif file")
          << "version " << int{file.version} << ", " << size << " bytes: " << error;
    }
  }
}

// No single-byte change may make the reader misbehave: it refuses the file
// or yields a zone whose offsets stay within the format's bounds.
TEST(Tzif, SurvivesEveryByteChange) {
  const std::vector<unsigned char> original = tzif_bytes(new_york_file());
  for (std::size_t at = 0; at < original.size(); ++at) {
    // Zero, one, and the edges of signed and unsigned bytes.
    for (const unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::vector<unsigned char> bytes = original;
      bytes[at] = value;
      const TzifRead read = parse_tzif(bytes);
      if (!read.zone) continue;
      // Both ends of int64, the epoch, a date inside the transition table and one past 2200 where
      // the footer rule answers.
      for (const std::int64_t t :
           {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}, kUtc(2021, 7, 1),
            kUtc(2300, 1, 1), std::numeric_limits<std::int64_t>::max()}) {
        const std::int32_t offset = read.zone->offset_at(t);
        // Strictly inside the -25 h and +26 h offsets the refusal cases reject, so no accepted
        // file yields an offset of a day or more.
        ASSERT_TRUE(offset >= -89'999 && offset <= 93'599) << "byte " << at << " = " << int{value};
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The system's own zone files

std::vector<std::string> zone_files(const std::string& folder) {
  // Walks the folder recursively, skipping "." and "..". Only entries reported as directories or
  // regular files are followed, so symbolic links and entries of unknown type are skipped. A
  // folder that cannot be opened yields no files.
  std::vector<std::string> files;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    if (entry->d_type == DT_DIR) {
      const std::vector<std::string> inner = zone_files(path);
      files.insert(files.end(), inner.begin(), inner.end());
    } else if (entry->d_type == DT_REG) {
      files.push_back(path);
    }
  }
  ::closedir(dir);
  return files;
}

std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes; a file that cannot be opened yields no bytes.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TzifSystemFiles, EveryZoneFileIsRead) {
  int zones = 0;
  for (const std::string& path : zone_files("/usr/share/zoneinfo")) {
    const std::vector<unsigned char> bytes = file_bytes(path);
    // Files without the TZif magic, such as text tables in the zone folder, are not zone files and
    // are skipped.
    if (bytes.size() < 4 || std::string(bytes.begin(), bytes.begin() + 4) != "TZif") continue;
    const TzifRead read = parse_tzif(bytes);
    EXPECT_TRUE(read.zone) << path << ": " << read.error;
    ++zones;
  }
  // Requiring more than 300 zones makes a machine with no zone folder fail instead of passing
  // without checking anything.
  EXPECT_GT(zones, 300);
}

// A second opinion from the C library, which reads the same files.
class TzifAgainstLibc : public ::testing::TestWithParam<const char*> {};

TEST_P(TzifAgainstLibc, OffsetsMatchLocaltime) {
  // TZ is set before the file is read, so system_zone() below follows the same zone.
  testing::ScopedTimeZone tz(GetParam());
  const TzifZone zone = parsed(file_bytes(std::string("/usr/share/zoneinfo/") + GetParam()));
  // A fixed seed, so the 20000 instants between 1900 and 2100 are the same on every run.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> instant(kUtc(1900, 1, 1), kUtc(2100, 1, 1));
  for (int i = 0; i < 20'000; ++i) {
    const std::int64_t t = instant(rng);
    ASSERT_EQ(zone.offset_at(t), system_zone().offset_at(t)) << GetParam() << " at " << t;
  }
}

// The list includes half-hour and quarter-hour offsets and changes (Lord Howe, Chatham,
// Kathmandu).
INSTANTIATE_TEST_SUITE_P(Zones, TzifAgainstLibc,
                         ::testing::Values("America/New_York", "Europe/Dublin",
                                           "Australia/Lord_Howe", "Pacific/Chatham",
                                           "America/Sao_Paulo", "Asia/Kathmandu"),
                         [](const auto& info) { return testing::test_name(info.param); });

}  // namespace
}  // namespace tickloom
