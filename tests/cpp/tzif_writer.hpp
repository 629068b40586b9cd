// Writes TZif files for the tests, in the layout zic writes, with every
// field under the test's control so that each can be broken on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tickloom::testing {

struct TzifType {
  std::int32_t offset = 0;  // seconds east of UTC
  std::uint8_t is_dst = 0;
  std::uint8_t designation = 0;  // index into the designations
};

// One data block. The header's counts are taken from the sizes.
struct TzifData {
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> type_indices;  // one per time
  std::vector<TzifType> types{TzifType{}};
  std::string designations = std::string("UTC\0", 4);
  std::uint32_t leap_count = 0;  // leap-second records, written as zeros
  bool indicators = false;       // standard/wall and UT/local indicators, one of each per type
};

struct TzifFile {
  char version = '2';  // '\0' for version 1
  TzifData data;       // the only block of a version 1 file, the 64-bit block otherwise
  // The version 1 block of a version 2+ file: zic's minimal one by default.
  TzifData legacy;
  std::string footer = "UTC0";  // version 2+ only; written between two newlines
};

inline void put_be(std::vector<unsigned char>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

inline void put_header(std::vector<unsigned char>& out, char version, const TzifData& data) {
  out.insert(out.end(), {'T', 'Z', 'i', 'f', static_cast<unsigned char>(version)});
  out.insert(out.end(), 15, 0);
  const auto indicators = static_cast<std::uint32_t>(data.indicators ? data.types.size() : 0);
  for (const std::uint64_t count :
       {std::uint64_t{indicators}, std::uint64_t{indicators}, std::uint64_t{data.leap_count},
        std::uint64_t{data.times.size()}, std::uint64_t{data.types.size()},
        std::uint64_t{data.designations.size()}}) {
    put_be(out, count, 4);
  }
}

inline void put_block(std::vector<unsigned char>& out, const TzifData& data, int time_size) {
  for (const std::int64_t t : data.times) put_be(out, static_cast<std::uint64_t>(t), time_size);
  out.insert(out.end(), data.type_indices.begin(), data.type_indices.end());
  for (const TzifType& type : data.types) {
    put_be(out, static_cast<std::uint32_t>(type.offset), 4);
    out.push_back(type.is_dst);
    out.push_back(type.designation);
  }
  out.insert(out.end(), data.designations.begin(), data.designations.end());
  out.insert(out.end(), std::size_t{data.leap_count} * (time_size + 4), 0);
  if (data.indicators) out.insert(out.end(), 2 * data.types.size(), 0);
}

inline std::vector<unsigned char> tzif_bytes(const TzifFile& file) {
  std::vector<unsigned char> out;
  if (file.version == '\0') {
    put_header(out, file.version, file.data);
    put_block(out, file.data, 4);
    return out;
  }
  put_header(out, file.version, file.legacy);
  put_block(out, file.legacy, 4);
  put_header(out, file.version, file.data);
  put_block(out, file.data, 8);
  out.push_back('\n');
  out.insert(out.end(), file.footer.begin(), file.footer.end());
  out.push_back('\n');
  return out;
}

// Where the header of the block that is read begins: the second header of
// a version 2+ file, the first of a version 1 file.
inline std::size_t data_header_at(const TzifFile& file) {
  if (file.version == '\0') return 0;
  std::vector<unsigned char> legacy;
  put_header(legacy, file.version, file.legacy);
  put_block(legacy, file.legacy, 4);
  return legacy.size();
}

// The header's counts, in file order.
enum class TzifCount { IsUt, IsStd, Leap, Time, Type, Char };

// Overwrites one count of the header at `header_at`.
inline void set_count(std::vector<unsigned char>& bytes, std::size_t header_at, TzifCount count,
                      std::uint32_t value) {
  const std::size_t at = header_at + 20 + 4 * static_cast<std::size_t>(count);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

}  // namespace tickloom::testing
