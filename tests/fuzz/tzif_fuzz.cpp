// Fuzzes the TZif reader and the POSIX TZ rules of its footers.
//
// An input that begins with "TZif" is read as a zone file: the reader
// either refuses it, giving a reason, or yields a zone whose offsets stay
// within the format's bounds at every instant asked, the ends of time
// included. Any other input is read as a TZ string: a rule that parses
// gives one of its own two offsets at every instant, and a zone built from
// it behind one transition gives the rule's answer after that transition,
// from its table and past it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "time/posix_tz.hpp"
#include "time/tzif.hpp"

namespace {

using tickloom::PosixTz;

[[noreturn]] void fail(const char* what, std::int64_t at) {
  std::fprintf(stderr, "tzif_fuzz: %s at %lld\n", what, static_cast<long long>(at));
  std::abort();
}

// Instants every input is asked about: the ends of time, the edges of the
// 32-bit range, the present, the table's end, and some drawn from the input.
class Instants {
 public:
  explicit Instants(std::uint64_t seed) : state_(seed | 1) {}

  template <class Check>
  void each(Check check) {
    for (const std::int64_t t :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{-10'000'000'000'000},
          std::int64_t{-2'147'483'649}, std::int64_t{-1}, std::int64_t{0},
          std::int64_t{1'700'000'000}, std::int64_t{2'147'483'648}, std::int64_t{7'258'118'399},
          std::int64_t{7'258'118'400}, std::int64_t{10'000'000'000'000},
          std::numeric_limits<std::int64_t>::max()}) {
      check(t);
    }
    for (int i = 0; i < 64; ++i) {
      // xorshift; instants spread over 1900-2500 and anywhere at all.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      const auto raw = static_cast<std::int64_t>(state_);
      check(i % 2 == 0 ? -2'208'988'800 + static_cast<std::int64_t>(state_ % 18'934'560'000) : raw);
    }
  }

 private:
  std::uint64_t state_;
};

std::uint64_t seed_of(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
  for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3;
  return hash;
}

void check_zone_file(std::span<const std::uint8_t> bytes) {
  const tickloom::TzifRead read = tickloom::parse_tzif(bytes);
  if (read.zone.has_value() == !read.error.empty()) fail("zone and error disagree", 0);
  if (!read.zone) return;
  Instants(seed_of(bytes)).each([&](std::int64_t t) {
    const std::int32_t offset = read.zone->offset_at(t);
    if (offset < -89'999 || offset > 93'599) fail("offset out of bounds", t);
  });
}

void check_rule(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 128) return;
  const std::string text(bytes.begin(), bytes.end());
  const std::optional<PosixTz> rule = tickloom::parse_posix_tz(text);
  if (!rule) return;
  // A rule with a transition at 0 before it: the table covers 1969-2200.
  const tickloom::TzifZone::Transition first{0, rule->std_offset};
  const tickloom::TzifZone zone({&first, 1}, 0, rule);
  Instants(seed_of(bytes)).each([&](std::int64_t t) {
    const std::int32_t offset = tickloom::posix_offset_at(*rule, t);
    if (offset != rule->std_offset && (!rule->has_dst || offset != rule->dst_offset)) {
      fail("offset not the rule's", t);
    }
    if (t > 1 && zone.offset_at(t) != offset) fail("zone disagrees with its rule", t);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (size >= 4 && std::memcmp(data, "TZif", 4) == 0) {
    check_zone_file(bytes);
  } else {
    check_rule(bytes);
  }
  return 0;
}
