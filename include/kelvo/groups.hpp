// kelvo::Group, its kelvo::RecordRange and kelvo::GroupInfo (see kelvo.hpp).
#ifndef KELVO_GROUPS_HPP_
#define KELVO_GROUPS_HPP_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

// A group of a loaded database, found by its name.
class Group {
 public:
  Group(DBHandle db, std::string name, std::vector<std::string> recordNames,
        std::uint32_t number) noexcept
      : db_(db), name_(std::move(name)), names_(std::move(recordNames)), number_(number) {}

  const std::string& name() const noexcept { return name_; }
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

 private:
  DBHandle db_;
  std::string name_;
  std::vector<std::string> names_;
  std::uint32_t number_;
};

// One entry of the group information table.
struct GroupInfo {
  std::int32_t id = 0;
  std::string name;
  std::string text;
  std::int32_t data = 0;
};

}  // namespace kelvo

#endif  // KELVO_GROUPS_HPP_
