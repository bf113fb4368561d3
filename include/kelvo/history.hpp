// kelvo::History: the recent past of one field of one record, as its
// history ring keeps it (kelvo.h, "history rings"): entries oldest first,
// each the write's time, the version it gave the record and the field's
// bytes. Record::history() and Record::history_last() read one
// (record.hpp); Database::enable_history() turns one on (database.hpp).
#ifndef KELVO_HISTORY_HPP_
#define KELVO_HISTORY_HPP_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "error.hpp"
#include "field.hpp"
#include "kelvo.h"

namespace kelvo {

namespace detail {
struct HistoryReader;
}  // namespace detail

// One entry of a history, its value a T.
template <typename T>
struct HistoryEntry {
  TimePoint time;
  std::uint64_t version = 0;
  T value{};
};

class History {
 public:
  History() = default;

  std::size_t size() const noexcept { return times_.size(); }
  bool empty() const noexcept { return times_.empty(); }

  // Entry i, oldest first: when it was written (times never fall along a
  // ring; equal ones are common), the record's version it made, and the
  // field's bytes as it left them (value_size() of them).
  TimePoint time(std::size_t i) const { return detail::WriteTimeOf(At(i, times_)).value(); }
  std::uint64_t time_ns(std::size_t i) const { return At(i, times_); }
  std::uint64_t version(std::size_t i) const { return At(i, versions_); }
  const unsigned char* bytes(std::size_t i) const {
    At(i, times_);
    return values_.data() + i * valueSize_;
  }
  std::uint32_t value_size() const noexcept { return valueSize_; }

  // The value of entry i as a T of exactly the field's size, or as text
  // (std::string: the bytes up to the first zero).
  template <typename T>
  T value(std::size_t i) const {
    const unsigned char* b = bytes(i);
    if constexpr (std::is_same_v<T, std::string>) {
      return detail::SlotText(reinterpret_cast<const char*>(b), valueSize_);
    } else {
      static_assert(detail::kPlainValue<T>,
                    "value<T>: T must be trivially copyable and default constructible "
                    "(or std::string)");
      if (sizeof(T) != valueSize_) {
        detail::Fail(Reason::size_mismatch, "value<T>(" + std::to_string(i) + ")",
                     detail::SizeText(valueSize_, sizeof(T)));
      }
      return detail::ValueAt<T>(b);
    }
  }

  // Every entry with its value as a T, oldest first.
  template <typename T>
  std::vector<HistoryEntry<T>> entries() const {
    std::vector<HistoryEntry<T>> all;
    all.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) all.push_back({time(i), version(i), value<T>(i)});
    return all;
  }
  template <typename F, typename = detail::IfTyped<F>>
  std::vector<HistoryEntry<typename F::value_type>> entries(const F&) const {
    return entries<typename F::value_type>();
  }

  // True when entries the read asked for were no longer in the ring: it
  // wrapped past the start of the range, or started again (kelvo.h).
  bool lost() const noexcept { return lost_; }
  // The ring's depth: the most entries it keeps.
  std::uint32_t depth() const noexcept { return depth_; }

 private:
  friend struct detail::HistoryReader;

  std::uint64_t At(std::size_t i, const std::vector<std::uint64_t>& v) const {
    if (i >= v.size()) {
      detail::Fail(Reason::not_found, "History[" + std::to_string(i) + "]",
                   "the history holds " + std::to_string(v.size()) + " entries");
    }
    return v[i];
  }

  std::vector<std::uint64_t> times_, versions_;
  std::vector<unsigned char> values_;
  std::uint32_t valueSize_ = 0, depth_ = 0;
  bool lost_ = false;
};

namespace detail {

// A time point as the C interface takes it: ns since 1970, within 0 and
// UINT64_MAX.
inline std::uint64_t NsOf(TimePoint t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  if (ns.count() <= 0) return 0;
  if (t == TimePoint::max()) return UINT64_MAX;
  return static_cast<std::uint64_t>(ns.count());
}

struct HistoryReader {
  // The entries of [from, to] (the newest `last` of them, 0: all), all of
  // them: the count first, then the arrays, again when writers added more
  // meanwhile. False when the library refuses the read.
  static bool Read(DBHandle db, RecordHandle h, std::uint32_t field, std::uint64_t from,
                   std::uint64_t to, std::uint32_t last, History* out) {
    KelvoHistoryInfo info;
    if (!Kelvo_ReadHistory(db, h, field, from, to, last, nullptr, nullptr, nullptr, 0, &info)) {
      return false;
    }
    // Room for what arrives between the calls; a ring holds at most its depth.
    std::uint32_t capacity = info.more;
    for (int attempt = 0; attempt < 4; ++attempt) {
      capacity = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(info.depth, std::uint64_t(capacity) + 64));
      out->times_.resize(capacity);
      out->versions_.resize(capacity);
      out->values_.resize(std::size_t(capacity) * info.valueSize + 1);
      if (!Kelvo_ReadHistory(db, h, field, from, to, last, out->times_.data(),
                             out->versions_.data(), out->values_.data(), capacity, &info)) {
        return false;
      }
      if (info.more == 0) break;
      capacity = info.count + info.more;
    }
    out->times_.resize(info.count);
    out->versions_.resize(info.count);
    out->values_.resize(std::size_t(info.count) * info.valueSize);
    out->valueSize_ = info.valueSize;
    out->depth_ = info.depth;
    out->lost_ = info.lost != 0;
    return true;
  }
};

}  // namespace detail
}  // namespace kelvo

#endif  // KELVO_HISTORY_HPP_
