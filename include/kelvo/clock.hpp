// Time as the C++ layer gives it: std::chrono::system_clock time points
// for the library's save stamps (seconds) and write times (nanoseconds),
// see kelvo.hpp.
#ifndef KELVO_CLOCK_HPP_
#define KELVO_CLOCK_HPP_

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvo {

using TimePoint = std::chrono::system_clock::time_point;

// A time stamp of the library (seconds since 1970-01-01 UTC) as a time point.
inline TimePoint time_of(std::uint32_t stamp) noexcept {
  return TimePoint(std::chrono::seconds(stamp));
}

namespace detail {

// A write time of the change feed (nanoseconds since 1970-01-01 UTC, 0 for
// none) as a time point, to the clock's own resolution. Times past what a
// signed 64-bit count of nanoseconds holds (the year 2262) are held there.
inline std::optional<TimePoint> WriteTimeOf(std::uint64_t ns) noexcept {
  if (ns == 0) return std::nullopt;
  const std::uint64_t most = static_cast<std::uint64_t>(INT64_MAX);
  const std::chrono::nanoseconds since(static_cast<std::int64_t>(ns < most ? ns : most));
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since));
}

// A timeout as the C interface takes it: whole milliseconds, rounded up so
// that a wait never ends before the time asked, within 0 and UINT32_MAX.
template <class Rep, class Period>
std::uint32_t TimeoutMs(std::chrono::duration<Rep, Period> timeout) noexcept {
  using std::chrono::milliseconds;
  if (timeout <= timeout.zero()) return 0;
  const std::chrono::duration<double, std::milli> asked = timeout;
  if (asked.count() >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  milliseconds ms = std::chrono::duration_cast<milliseconds>(timeout);
  if (ms < timeout) ms += milliseconds(1);
  return static_cast<std::uint32_t>(ms.count());
}

}  // namespace detail
}  // namespace kelvo

#endif  // KELVO_CLOCK_HPP_
