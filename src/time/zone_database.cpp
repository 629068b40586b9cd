#include "time/zone_database.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "common/no_destructor.hpp"
#include "common/platform.hpp"

namespace tickloom {
namespace {

// Real zone files are a few KiB; anything this large is not one, and
// reading it would only waste memory.
constexpr std::size_t kMaxZoneFileSize = 1 << 20;

SchedulerError unknown_zone(std::string_view name, const std::string& why) {
  std::string payload(name);
  payload += '\0';
  payload += why;
  return {ErrorKind::UnknownTimeZone, std::move(payload)};
}

std::string joined(std::span<const std::string> folders) {
  std::string text;
  for (const std::string& folder : folders) {
    if (!text.empty()) text += ", ";
    text += folder;
  }
  return text;
}

// The key of a zone in the cache: its name and the folders searched, each
// ended by a NUL, which none of them contains.
std::string cache_key(std::string_view name, std::span<const std::string> folders) {
  std::string key(name);
  key += '\0';
  for (const std::string& folder : folders) {
    key += folder;
    key += '\0';
  }
  return key;
}

// Every zone read so far. The lock is held only to look up or insert, never
// while a file is read, and it is a leaf: nothing else is taken under it.
class ZoneCache final : private ForkParticipant {
 public:
  const NamedZone* find(const std::string& key) {
    MutexLock lock(mutex_);
    const auto found = zones_.find(key);
    return found == zones_.end() ? nullptr : found->second.get();
  }

  // Keeps `zone` under `key`, unless another thread got there first; the
  // zone kept either way.
  const NamedZone* insert(std::string key, std::unique_ptr<const NamedZone> zone) {
    MutexLock lock(mutex_);
    return zones_.try_emplace(std::move(key), std::move(zone)).first->second.get();
  }

 private:
  void before_fork() override ACQUIRE(mutex_) { mutex_.lock(); }
  void after_fork_in_parent() override RELEASE(mutex_) { mutex_.unlock(); }
  // The zones stay valid in the child: they never change once made.
  void after_fork_in_child() override RELEASE(mutex_) { mutex_.unlock(); }

  Mutex mutex_;
  // Entries are never removed, so the zones they point to live for ever.
  std::unordered_map<std::string, std::unique_ptr<const NamedZone>> zones_ GUARDED_BY(mutex_);
  ForkEnlistment fork_enlistment_{LockRank::Leaf, *this};  // last: see ForkEnlistment
};

ZoneCache& zone_cache() {
  static NoDestructor<ZoneCache> cache;
  return *cache;
}

}  // namespace

bool is_safe_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t part_start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/') {
      if (name[i] == '\0' || name[i] == '\\') return false;
      continue;
    }
    const std::string_view part = name.substr(part_start, i - part_start);
    if (part.empty() || part == "." || part == "..") return false;
    part_start = i + 1;
  }
  return true;
}

Result<const NamedZone*> find_zone(std::string_view name, std::span<const std::string> folders) {
  if (!is_safe_zone_name(name)) {
    return unknown_zone(name,
                        "not a zone name (a relative path without empty, '.' or '..' parts, "
                        "NUL or backslash)");
  }
  std::string key = cache_key(name, folders);
  if (const NamedZone* zone = zone_cache().find(key)) return zone;

  std::vector<unsigned char> bytes;
  for (const std::string& folder : folders) {
    const std::string path = folder + "/" + std::string(name);
    const platform::FileRead file = platform::read_regular_file(path, kMaxZoneFileSize, bytes);
    switch (file.status) {
      case platform::FileStatus::Absent:
        continue;
      case platform::FileStatus::TooLarge:
        return unknown_zone(name, path + " is not a zone file (larger than 1 MiB)");
      case platform::FileStatus::Failed:
        return unknown_zone(
            name, path + " could not be read (os error " + std::to_string(file.error) + ")");
      case platform::FileStatus::Read:
        break;
    }
    TzifRead read = parse_tzif(bytes);
    if (!read.zone) {
      return unknown_zone(name,
                          path + " is not a valid zone file (" + std::string(read.error) + ")");
    }
    auto zone =
        std::make_unique<const NamedZone>(NamedZone{std::string(name), std::move(*read.zone)});
    return zone_cache().insert(std::move(key), std::move(zone));
  }
  return unknown_zone(name, folders.empty() ? std::string("no zone folder to search")
                                            : "no such zone in " + joined(folders));
}

}  // namespace tickloom
