#include "registry/job_record.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "common/error.hpp"

namespace tickloom {

namespace {

// Fills `bytes` from the kernel's CSPRNG. getrandom() may be interrupted by
// a signal before the pool is ready, and is allowed to return fewer bytes
// than asked, so both cases just ask again for what is still missing.
void fill_random(unsigned char (&bytes)[16]) {
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      internal_failure("could not retrieve random bytes for uuid: unexpected situation");
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string uuid_v4_text(const unsigned char (&bytes)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.resize(36);
  std::size_t out = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned char byte = bytes[i];
    if (i == 6) byte = static_cast<unsigned char>((byte & 0x0F) | 0x40);  // version 4
    if (i == 8) byte = static_cast<unsigned char>((byte & 0x3F) | 0x80);  // RFC 4122 variant
    text[out++] = kHex[byte >> 4];
    text[out++] = kHex[byte & 0x0F];
    if (i == 3 || i == 5 || i == 7 || i == 9) text[out++] = '-';
  }
  return text;
}

std::string new_job_id() {
  unsigned char bytes[16];
  fill_random(bytes);
  return uuid_v4_text(bytes);
}

JobRecord new_job_record(std::string name, Schedule schedule, const JobOptions& options) {
  JobRecord record{.id = new_job_id(), .name = std::move(name), .schedule = std::move(schedule)};
  record.max_retries = options.max_retries;
  record.retry_backoff = options.retry_backoff;
  record.timeout = options.timeout;
  record.max_instances = options.max_instances == 0 ? 1 : options.max_instances;
  return record;
}

}  // namespace tickloom
