// kelvo::Group, its kelvo::RecordRange and kelvo::GroupInfo (see kelvo.hpp).
#ifndef KELVO_GROUPS_HPP_
#define KELVO_GROUPS_HPP_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "field.hpp"
#include "kelvo.h"
#include "record.hpp"

namespace kelvo {

// The records of one group in order: handles (r << 16) | g for r = 1 ... size.
class RecordRange {
 public:
  // Random access: a position is a record number. Dereferencing gives a
  // Record by value (a view, like the rest); -> reaches its members.
  class iterator {
   public:
    struct arrow {
      Record record;
      const Record* operator->() const noexcept { return &record; }
    };

    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = arrow;
    using reference = Record;

    iterator() noexcept = default;
    iterator(DBHandle db, std::uint32_t group, std::uint32_t number) noexcept
        : db_(db), group_(group), number_(number) {}

    Record operator*() const noexcept { return Record(db_, (number_ << 16) | group_); }
    arrow operator->() const noexcept { return arrow{**this}; }
    Record operator[](difference_type n) const noexcept { return *(*this + n); }

    iterator& operator++() noexcept {
      ++number_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++number_;
      return before;
    }
    iterator& operator--() noexcept {
      --number_;
      return *this;
    }
    iterator operator--(int) noexcept {
      iterator before = *this;
      --number_;
      return before;
    }
    iterator& operator+=(difference_type n) noexcept {
      number_ = static_cast<std::uint32_t>(static_cast<difference_type>(number_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) noexcept { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) noexcept { return it += n; }
    friend iterator operator+(difference_type n, iterator it) noexcept { return it += n; }
    friend iterator operator-(iterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
      return static_cast<difference_type>(a.number_) - static_cast<difference_type>(b.number_);
    }

    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.number_ == b.number_ && a.group_ == b.group_ && a.db_ == b.db_;
    }
    friend bool operator!=(const iterator& a, const iterator& b) noexcept { return !(a == b); }
    // Ordered by position; iterators of different groups do not compare.
    friend bool operator<(const iterator& a, const iterator& b) noexcept {
      return a.number_ < b.number_;
    }
    friend bool operator>(const iterator& a, const iterator& b) noexcept { return b < a; }
    friend bool operator<=(const iterator& a, const iterator& b) noexcept { return !(b < a); }
    friend bool operator>=(const iterator& a, const iterator& b) noexcept { return !(a < b); }

   private:
    DBHandle db_ = nullptr;
    std::uint32_t group_ = 0;
    std::uint32_t number_ = 1;
  };

  RecordRange() noexcept = default;
  RecordRange(DBHandle db, std::uint32_t group, std::uint32_t count) noexcept
      : db_(db), group_(group), count_(count) {}

  iterator begin() const noexcept { return iterator(db_, group_, 1); }
  iterator end() const noexcept { return iterator(db_, group_, count_ + 1); }
  std::uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Record i + 1 of the group; i below size().
  Record operator[](std::uint32_t i) const noexcept {
    return Record(db_, ((i + 1) << 16) | group_);
  }

 private:
  DBHandle db_ = nullptr;
  std::uint32_t group_ = 0;
  std::uint32_t count_ = 0;
};

namespace detail {

// "column(\"Intake\", 3)": how a call on one field of a group names itself.
inline std::string DescribeGroupCall(const char* call, const std::string& group, Field f) {
  return std::string(call) + "(" + Quote(group) + ", " + FieldText(f) + ")";
}

// Whether records whose field `f` has `width` bytes hold it with the code
// `f` names (their type's own code, field 7's too). Most often every type
// that has such a field agrees, and no record needs looking at; otherwise
// each record's type is asked once, and each type's code once.
class CodeCheck {
 public:
  CodeCheck(DBHandle db, Field f, std::uint32_t width) : db_(db), f_(f) {
    if (!f.code()) return;
    for (std::uint32_t t = 1, n = Kelvo_GetTypeCount(db); t != 0 && t <= n && !mixed_; ++t) {
      std::uint32_t code = 0, size = 0;
      mixed_ = Kelvo_GetFieldInfo(db, t, f.id(), &code, &size, nullptr) && size == width &&
               code != *f.code();
    }
  }
  bool Fits(RecordHandle record) {
    if (!mixed_) return true;
    const std::uint32_t type = Kelvo_GetRecordType(db_, record);
    if (type == 0) return false;
    if (type >= verdicts_.size()) verdicts_.resize(std::size_t{type} + 1, kUnknown);
    if (verdicts_[type] == kUnknown) {
      const std::optional<std::uint32_t> code = OwnCode(db_, type, f_.id());
      verdicts_[type] = code && *code == *f_.code() ? kFits : kDiffers;
    }
    return verdicts_[type] == kFits;
  }

 private:
  enum Verdict : unsigned char { kUnknown, kFits, kDiffers };
  DBHandle db_;
  Field f_;
  bool mixed_ = false;
  std::vector<Verdict> verdicts_;
};

}  // namespace detail

// One entry of the group information table.
struct GroupInfo {
  std::int32_t id = 0;
  std::string name;
  std::string text;
  std::int32_t data = 0;
};

// A group of a loaded database, found by its name or listed by groups().
class Group {
 public:
  Group(DBHandle db, std::string name, std::vector<std::string> recordNames,
        std::uint32_t number, std::optional<GroupInfo> info = std::nullopt) noexcept
      : db_(db),
        name_(std::move(name)),
        names_(std::move(recordNames)),
        number_(number),
        info_(std::move(info)) {}

  const std::string& name() const noexcept { return name_; }
  // The first group information entry of the group's exact name, as the
  // table held it when the group was found; nullopt when none has it.
  const std::optional<GroupInfo>& info() const noexcept { return info_; }
  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(names_.size()); }
  bool empty() const noexcept { return names_.empty(); }
  // The group's number (the low half of its handles).
  std::uint32_t number() const noexcept { return number_; }
  // The records' names in record order, as the group held them when found,
  // each read whole ("" for a record without a name field).
  const std::vector<std::string>& record_names() const noexcept { return names_; }

  RecordRange records() const noexcept { return RecordRange(db_, number_, size()); }
  RecordRange::iterator begin() const noexcept { return records().begin(); }
  RecordRange::iterator end() const noexcept { return records().end(); }

  // Field `f` of every record of the group in record order, each value one
  // whole write (as get() gives it) in one call of the batch read. The
  // records are read one after the other, not as of one moment. Every
  // record must hold a T there: sizeof(T) bytes, and the type code `f`
  // names, if it names one (the type's own, field 7's too). The first that
  // does not throws, named in the message.
  template <typename T>
  std::vector<T> column(Field f) const {
    return Column<T>(f, nullptr, "column");
  }
  template <typename F, typename = detail::IfTyped<F>>
  std::vector<typename F::value_type> column(const F& f) const {
    return Column<typename F::value_type>(f.field(), nullptr, "column");
  }
  // The same, with `fallback` for each record that holds no such T (a group
  // may hold records of several types).
  template <typename T>
  std::vector<T> column_or(Field f, const typename detail::Same<T>::type& fallback) const {
    return Column<T>(f, &fallback, "column_or");
  }
  template <typename F, typename = detail::IfTyped<F>>
  std::vector<typename F::value_type> column_or(const F& f,
                                                const typename F::value_type& fallback) const {
    return Column<typename F::value_type>(f.field(), &fallback, "column_or");
  }

 private:
  template <typename T>
  std::vector<T> Column(Field f, const T* fallback, const char* call) const {
    static_assert(detail::kPlainValue<T> && !std::is_same_v<T, std::string>,
                  "column<T>: T must be trivially copyable and default constructible; text "
                  "is read per record");
    static_assert(!std::is_same_v<T, bool>, "column<bool>: a std::vector<bool> holds no bools");
    static_assert(sizeof(T) <= UINT32_MAX, "a field has at most 4 GiB - 1 bytes");
    const std::uint32_t n = size(), width = static_cast<std::uint32_t>(sizeof(T));
    std::vector<T> values(n);
    if (n == 0) return values;
    std::vector<RecordHandle> handles(n);
    for (std::uint32_t r = 0; r < n; ++r) handles[r] = ((r + 1) << 16) | number_;
    std::vector<std::uint32_t> sizes(n, 0);
    Kelvo_ReadFieldOfRecords(db_, handles.data(), n, f.id(), values.data(), width, sizes.data());
    detail::CodeCheck codes(db_, f, width);
    for (std::uint32_t r = 0; r < n; ++r) {
      if (sizes[r] == width && codes.Fits(handles[r])) continue;
      const std::optional<FieldInfo> found = Record(db_, handles[r]).field(f);
      auto describe = [&] { return detail::DescribeGroupCall(call, name_, f); };
      if (!found && !detail::Alive(db_)) {
        detail::Fail(Reason::no_database, describe(), "no database (closed)");
      }
      if (found && found->size == width && detail::CodeMatches(f, found->code)) {
        // A T the batch could not read: a writer held the record past the
        // call's second. One more read either gets it or says so.
        std::uint32_t got = width;
        if (Kelvo_ReadRecord(db_, handles[r], f.id(), &values[r], nullptr, &got) && got == width) {
          continue;
        }
        detail::Fail(
            Reason::busy, describe(),
            "record " + detail::Hex(handles[r]) + " stayed held by another writer for a second");
      }
      if (fallback != nullptr) {
        values[r] = *fallback;
        continue;
      }
      const std::string which = "record " + detail::Hex(handles[r]);
      if (!found) detail::Fail(Reason::not_found, describe(), which + " has no such field");
      if (found->size != width) {
        detail::Fail(Reason::size_mismatch, describe(),
                     which + ": " + detail::SizeText(found->size, width));
      }
      detail::Fail(Reason::code_mismatch, describe(),
                   which + ": the field's type code is " + std::to_string(found->code) + ", not " +
                       std::to_string(*f.code()));
    }
    return values;
  }

  DBHandle db_;
  std::string name_;
  std::vector<std::string> names_;
  std::uint32_t number_;
  std::optional<GroupInfo> info_;
};

}  // namespace kelvo

#endif  // KELVO_GROUPS_HPP_
