// Sharing: whether a file is loaded, when it was saved, and where other
// processes find it (see kelvo.hpp).
#ifndef KELVO_SHARING_HPP_
#define KELVO_SHARING_HPP_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "error.hpp"
#include "kelvo.h"

namespace kelvo {

// Whether the records of the file at `path` are loaded in some process now.
inline bool is_shared(std::string_view path) {
  return !detail::HasZero(path) && Kelvo_IsSharedDatabase(std::string(path).c_str()) != 0;
}

// The time stamp of this process's last successful save; nullopt before one.
inline std::optional<std::uint32_t> last_save_time() noexcept {
  std::uint32_t stamp = Kelvo_GetLastDBSaveTime(1, nullptr);
  return stamp ? std::optional<std::uint32_t>(stamp) : std::nullopt;
}
inline std::optional<TimePoint> last_saved_at() noexcept {
  std::optional<std::uint32_t> stamp = last_save_time();
  return stamp ? std::optional<TimePoint>(time_of(*stamp)) : std::nullopt;
}

namespace detail {
inline std::uint32_t StampIn(std::string_view path, const char* call) {
  std::uint32_t stamp = HasZero(path) ? 0 : Kelvo_GetLastDBSaveTime(0, std::string(path).c_str());
  if (stamp == 0) Refused(Call(call, path));
  return stamp;
}
}  // namespace detail

// The time stamp stored in the file at `path`.
inline std::uint32_t save_time(std::string_view path) { return detail::StampIn(path, "save_time"); }
inline TimePoint saved_at(std::string_view path) {
  return time_of(detail::StampIn(path, "saved_at"));
}

// Tells every process of this user that database `dbName`, saved at `stamp`,
// lies at `path`.
inline void advertise(std::string_view dbName, std::uint32_t stamp, std::string_view path) {
  if (detail::HasZero(dbName) || detail::HasZero(path) ||
      !Kelvo_CreateDBFileMappingInfo(std::string(dbName).c_str(), stamp,
                                     std::string(path).c_str())) {
    detail::Refused(detail::Call("advertise", dbName, stamp, path));
  }
}
// The same with the save time as a time point, in whole seconds.
inline void advertise(std::string_view dbName, TimePoint saved, std::string_view path) {
  const std::int64_t seconds = static_cast<std::int64_t>(
      std::chrono::floor<std::chrono::seconds>(saved.time_since_epoch()).count());
  if (seconds < 0 || seconds > std::int64_t{UINT32_MAX}) {
    detail::Fail(Reason::refused, "advertise(" + detail::Quote(dbName) + ", ...)",
                 "the time is not a time stamp (seconds from 1970 that fit 32 bits)");
  }
  advertise(dbName, static_cast<std::uint32_t>(seconds), path);
}

// Copies the file advertised under `dbName` to `destPath`; false when there is
// no such advertisement, the file changed or its records are loaded nowhere.
inline bool try_copy_advertised(std::string_view dbName, std::string_view destPath) {
  return !detail::HasZero(dbName) && !detail::HasZero(destPath) &&
         Kelvo_CreateDBFileFromMapping(std::string(dbName).c_str(),
                                       std::string(destPath).c_str()) != 0;
}
inline void copy_advertised(std::string_view dbName, std::string_view destPath) {
  if (!try_copy_advertised(dbName, destPath)) {
    detail::Refused(detail::Call("copy_advertised", dbName, destPath));
  }
}

}  // namespace kelvo

#endif  // KELVO_SHARING_HPP_
