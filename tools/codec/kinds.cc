// The kinds: the one table of them, which every listing follows.
#include "internal.h"

namespace kelvo {
namespace codec {

namespace {

struct KindInfo {
  Kind kind;
  const char* name;
  // A 0 also stands for auto, text and bytes, which have no fixed width; KindFits decides those
  // without reading this column.
  uint32_t size;  // 0: several
  bool isSigned;
};

const KindInfo kKinds[] = {
    {Kind::kAuto, "auto", 0, false}, {Kind::kI8, "i8", 1, true},
    {Kind::kI16, "i16", 2, true},    {Kind::kI32, "i32", 4, true},
    {Kind::kI64, "i64", 8, true},    {Kind::kU8, "u8", 1, false},
    {Kind::kU16, "u16", 2, false},   {Kind::kU32, "u32", 4, false},
    {Kind::kU64, "u64", 8, false},   {Kind::kF32, "f32", 4, false},
    {Kind::kF64, "f64", 8, false},   {Kind::kBool, "bool", 0, false},
    {Kind::kText, "text", 0, false}, {Kind::kBytes, "bytes", 0, false},
};

// A kind without a row falls back to the first one, so the auto row must stay first.
const KindInfo& Info(Kind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

}  // namespace

namespace internal {

bool IsSigned(Kind kind) { return Info(kind).isSigned; }

}  // namespace internal

// Leaves out auto and keeps table order. The list is built once, on the first call, so the
// reference stays good.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = [] {
    std::vector<Kind> all;
    for (const KindInfo& k : kKinds) {
      if (k.kind != Kind::kAuto) all.push_back(k.kind);
    }
    return all;
  }();
  return kinds;
}

std::string KindNames(const std::string& separator) {
  std::string names;
  for (Kind k : Kinds()) names += (names.empty() ? "" : separator) + KindName(k);
  return names;
}

const char* KindName(Kind kind) { return Info(kind).name; }

// Rests on the order in which Kind declares its members: the integer kinds must stay together from
// kI8 to kU64, with nothing else between them.
bool IsInteger(Kind k) { return k >= Kind::kI8 && k <= Kind::kU64; }
bool IsNumeric(Kind k) { return IsInteger(k) || k == Kind::kF32 || k == Kind::kF64; }

// The match is exact and accepts "auto", which Kinds() omits. On false, *kind is left untouched.
bool KindFromName(std::string_view name, Kind* kind) {
  for (const KindInfo& k : kKinds) {
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

uint32_t KindSize(Kind kind) { return Info(kind).size; }

// Auto and bytes take any size, even 0. Fixed kinds need their exact width: i32 fits 4 bytes, not
// 2 or 8.
bool KindFits(Kind kind, uint32_t size) {
  switch (kind) {
    case Kind::kAuto:
    case Kind::kBytes:
      return true;
    case Kind::kBool:
    case Kind::kText:
      return size >= 1;
    default:
      return size == KindSize(kind);
  }
}

}  // namespace codec
}  // namespace kelvo
