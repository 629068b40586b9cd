#include "registry/job_record.hpp"

#include <cstddef>
#include <cstring>
#include <utility>

#include "common/error.hpp"
#include "common/fork_safety.hpp"
#include "common/platform.hpp"

namespace tickloom {

namespace {

// Fills `bytes` from the system's CSPRNG.
void fill_random(unsigned char* bytes, std::size_t size) {
  if (!platform::fill_random(bytes, size)) {
    internal_failure("could not retrieve random bytes for uuid: unexpected situation");
  }
}

// Random bytes fetched 16 ids at a time: one system call per id was most of
// the cost of registering a job. The pool notes the fork generation it was
// filled in, so that a child never hands out the bytes its parent already
// holds: parent and child would otherwise make the same ids.
struct RandomPool {
  unsigned char bytes[256];
  std::size_t used = sizeof bytes;
  std::uint64_t generation = 0;

  void take(unsigned char (&out)[16]) {
    const std::uint64_t generation_now = fork_generation();
    if (generation != generation_now || used + sizeof out > sizeof bytes) {
      used = sizeof bytes;  // a failed refill leaves nothing usable behind
      fill_random(bytes, sizeof bytes);
      used = 0;
      generation = generation_now;
    }
    std::memcpy(out, bytes + used, sizeof out);
    std::memset(bytes + used, 0, sizeof out);  // handed-out bytes are never kept
    used += sizeof out;
  }
};

thread_local RandomPool random_pool;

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
  random_pool.take(bytes);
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

JobRecord new_job_record(std::string name, Schedule schedule, const JobOptions& options,
                         const JobControls& controls) {
  JobRecord record = new_job_record(std::move(name), std::move(schedule), options);
  if (controls.any()) record.controls = std::make_shared<ControlledJob>(controls);
  return record;
}

}  // namespace tickloom
