#include "time/tzif.hpp"

#include <algorithm>
#include <cstring>

#include "time/civil.hpp"

namespace tickloom {
namespace {

constexpr std::size_t kHeaderSize = 44;
// RFC 8536's bounds on a local time type's offset.
constexpr std::int32_t kMinOffset = -89'999;
constexpr std::int32_t kMaxOffset = 93'599;
// The table holds the rule's changes up to the start of this year; the
// cron search never looks more than a few years past the present.
constexpr std::int64_t kTableEndYear = 2200;
// A file whose transitions end further back than this asks the rule
// directly rather than tabulating centuries of changes.
constexpr std::int64_t kMaxTableYears = 600;

constexpr std::string_view kNotTzif = "not a TZif file";
constexpr std::string_view kBadVersion = "unsupported TZif version";
constexpr std::string_view kTruncated = "truncated data";
constexpr std::string_view kBadCounts = "inconsistent counts in the header";
constexpr std::string_view kUnordered = "transition times out of order";
constexpr std::string_view kBadTypeIndex = "transition to an undefined local time type";
constexpr std::string_view kBadType = "invalid local time type";
constexpr std::string_view kBadFooter = "footer is not a POSIX TZ rule";
constexpr std::string_view kTrailing = "unexpected data at the end";

struct Header {
  int version = 0;  // 1 to 4
  std::uint32_t isutcnt = 0;
  std::uint32_t isstdcnt = 0;
  std::uint32_t leapcnt = 0;
  std::uint32_t timecnt = 0;
  std::uint32_t typecnt = 0;
  std::uint32_t charcnt = 0;
};

std::uint32_t big_endian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t big_endian64(const unsigned char* p) {
  return std::uint64_t{big_endian32(p)} << 32 | big_endian32(p + 4);
}

// A cursor over the file; callers check has() before each take().
class Cursor {
 public:
  explicit Cursor(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  bool has(std::uint64_t count) const { return count <= bytes_.size() - pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  const unsigned char* take(std::size_t count) {
    const unsigned char* at = bytes_.data() + pos_;
    pos_ += count;
    return at;
  }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t pos_ = 0;
};

// The size of the data block that follows a header, with times of
// `time_size` bytes. Counts are 32-bit, so the sum cannot overflow.
std::uint64_t block_size(const Header& h, std::uint64_t time_size) {
  return std::uint64_t{h.timecnt} * (time_size + 1) + std::uint64_t{h.typecnt} * 6 + h.charcnt +
         std::uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

std::string_view read_header(Cursor& in, Header& header) {
  if (!in.has(4) || std::memcmp(in.take(0), "TZif", 4) != 0) return kNotTzif;
  if (!in.has(kHeaderSize)) return kTruncated;
  const unsigned char* p = in.take(kHeaderSize);
  switch (p[4]) {
    case 0:
      header.version = 1;
      break;
    case '2':
    case '3':
    case '4':
      header.version = p[4] - '0';
      break;
    default:
      return kBadVersion;
  }
  // Then 15 reserved bytes and the six counts.
  const unsigned char* counts = p + 20;
  header.isutcnt = big_endian32(counts);
  header.isstdcnt = big_endian32(counts + 4);
  header.leapcnt = big_endian32(counts + 8);
  header.timecnt = big_endian32(counts + 12);
  header.typecnt = big_endian32(counts + 16);
  header.charcnt = big_endian32(counts + 20);
  return {};
}

// Reads the data block of `header`: its transitions, as offsets, and the
// offset of type 0. Leap-second records and the standard/wall and UT/local
// indicators, which describe how the file was made, are skipped.
std::string_view read_block(Cursor& in, const Header& header, std::size_t time_size,
                            std::vector<TzifZone::Transition>& transitions,
                            std::int32_t& initial_offset) {
  if (header.typecnt == 0 || header.charcnt == 0 ||
      (header.isutcnt != 0 && header.isutcnt != header.typecnt) ||
      (header.isstdcnt != 0 && header.isstdcnt != header.typecnt)) {
    return kBadCounts;
  }
  if (!in.has(block_size(header, time_size))) return kTruncated;
  const unsigned char* times = in.take(std::size_t{header.timecnt} * time_size);
  const unsigned char* indices = in.take(header.timecnt);
  const unsigned char* types = in.take(std::size_t{header.typecnt} * 6);
  const unsigned char* designations = in.take(header.charcnt);
  in.take(std::size_t{header.leapcnt} * (time_size + 4) + header.isstdcnt + header.isutcnt);

  std::vector<std::int32_t> offsets(header.typecnt);
  for (std::size_t i = 0; i < header.typecnt; ++i) {
    const unsigned char* type = types + i * 6;
    const auto offset = static_cast<std::int32_t>(big_endian32(type));
    const unsigned char is_dst = type[4];
    const unsigned char designation = type[5];
    if (offset < kMinOffset || offset > kMaxOffset || is_dst > 1 || designation >= header.charcnt ||
        std::memchr(designations + designation, 0, header.charcnt - designation) == nullptr) {
      return kBadType;
    }
    offsets[i] = offset;
  }
  initial_offset = offsets[0];

  transitions.reserve(header.timecnt);
  for (std::size_t i = 0; i < header.timecnt; ++i) {
    const std::int64_t at =
        time_size == 8
            ? static_cast<std::int64_t>(big_endian64(times + i * 8))
            : static_cast<std::int64_t>(static_cast<std::int32_t>(big_endian32(times + i * 4)));
    if (!transitions.empty() && at <= transitions.back().at) return kUnordered;
    if (indices[i] >= header.typecnt) return kBadTypeIndex;
    transitions.push_back({at, offsets[indices[i]]});
  }
  return {};
}

}  // namespace

TzifZone::TzifZone(std::span<const Transition> transitions, std::int32_t initial_offset,
                   std::optional<PosixTz> rule)
    : initial_offset_(initial_offset) {
  // Only changes of offset enter the table; of several at one instant the
  // last stands.
  const auto add = [this](std::int64_t at, std::int32_t offset) {
    if (!starts_.empty() && starts_.back() == at) {
      starts_.pop_back();
      offsets_.pop_back();
    }
    if (offset != (offsets_.empty() ? initial_offset_ : offsets_.back())) {
      starts_.push_back(at);
      offsets_.push_back(offset);
    }
  };
  for (const Transition& transition : transitions) add(transition.at, transition.offset);
  if (!rule) return;  // the last transition's offset holds for ever

  if (transitions.empty()) {
    // The rule describes all time.
    if (rule->has_dst) {
      rule_ = *rule;
      rule_from_ = std::numeric_limits<std::int64_t>::min();
    } else {
      initial_offset_ = rule->std_offset;
    }
    return;
  }
  const std::int64_t last = transitions.back().at;
  if (last == std::numeric_limits<std::int64_t>::max()) return;
  if (!rule->has_dst) {
    add(last + 1, rule->std_offset);
    return;
  }
  rule_ = *rule;
  const std::int64_t last_year = civil_from_days(floor_div(last, kSecsPerDay)).year;
  if (last_year < kTableEndYear - kMaxTableYears || last_year >= kTableEndYear - 1) {
    rule_from_ = last + 1;
    return;
  }
  rule_from_ = days_from_civil({kTableEndYear, 1, 1}) * kSecsPerDay;
  // The rule holds strictly after the last transition, whatever it says
  // of the instant itself.
  add(last + 1, posix_offset_at(*rule_, last + 1));
  // A year's changes stray at most days outside it, so none from before
  // last_year - 1 comes after `last`. Stable order keeps the rule's own
  // order among changes at one instant: by year, start before end.
  std::vector<Transition> changes;
  for (std::int64_t year = last_year - 1; year <= kTableEndYear; ++year) {
    const PosixChanges year_changes = posix_changes_in_year(*rule, year);
    changes.push_back({year_changes.dst_start, rule->dst_offset});
    changes.push_back({year_changes.dst_end, rule->std_offset});
  }
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Transition& a, const Transition& b) { return a.at < b.at; });
  for (const Transition& change : changes) {
    if (change.at > last + 1 && change.at < rule_from_) add(change.at, change.offset);
  }
}

std::int32_t TzifZone::offset_at(std::int64_t utc_secs) const {
  if (rule_ && utc_secs >= rule_from_) return posix_offset_at(*rule_, utc_secs);
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), utc_secs);
  if (after == starts_.begin()) return initial_offset_;
  return offsets_[static_cast<std::size_t>(after - starts_.begin()) - 1];
}

TzifRead parse_tzif(std::span<const unsigned char> bytes) {
  const auto fail = [](std::string_view error) { return TzifRead{std::nullopt, error}; };
  Cursor in(bytes);
  Header first;
  if (const auto error = read_header(in, first); !error.empty()) return fail(error);

  // A version 2+ file repeats its data with 64-bit times after the version
  // 1 block, which only old readers use.
  Header header = first;
  std::size_t time_size = 4;
  if (first.version >= 2) {
    if (!in.has(block_size(first, 4))) return fail(kTruncated);
    in.take(static_cast<std::size_t>(block_size(first, 4)));
    if (const auto error = read_header(in, header); !error.empty()) return fail(error);
    if (header.version != first.version) return fail(kBadVersion);
    time_size = 8;
  }
  std::vector<TzifZone::Transition> transitions;
  std::int32_t initial_offset = 0;
  if (const auto error = read_block(in, header, time_size, transitions, initial_offset);
      !error.empty()) {
    return fail(error);
  }

  std::optional<PosixTz> rule;
  if (first.version >= 2) {
    // "\n<TZ string>\n", the string possibly empty (no rule: the last
    // transition's offset holds).
    if (!in.has(1)) return fail(kTruncated);
    if (*in.take(1) != '\n') return fail(kBadFooter);
    const auto* text = reinterpret_cast<const char*>(in.take(0));
    const void* newline = std::memchr(text, '\n', in.remaining());
    if (!newline) return fail(kTruncated);
    const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - text);
    const std::string_view tz(text, length);
    in.take(length + 1);
    if (!tz.empty()) {
      rule = parse_posix_tz(tz);
      if (!rule) return fail(kBadFooter);
    }
  }
  if (in.remaining() != 0) return fail(kTrailing);
  return {TzifZone(transitions, initial_offset, rule), {}};
}

}  // namespace tickloom
