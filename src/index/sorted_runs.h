// Sorted runs: ranking the entries that wait (stable radix sorts of names
// and IDs), and the searches that merge them into the sorted buffers.
#ifndef KELVO_INDEX_SORTED_RUNS_H_
#define KELVO_INDEX_SORTED_RUNS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kelvo {
namespace keys {

// The first position in [lo, hi) whose element lies above the key, for
// elements in ascending order, given above(i); hi when there is none.
template <class Above>
std::size_t Bisect(std::size_t lo, std::size_t hi, Above above) {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (above(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The same, galloping from `lo` (forward) or from `hi` (backward) first, so
// that a position near that end costs a few probes whatever the length.
template <class Above>
std::size_t GallopForward(std::size_t lo, std::size_t hi, Above above) {
  std::size_t step = 1;
  while (lo < hi) {
    const std::size_t probe = hi - lo > step ? lo + step - 1 : hi - 1;
    if (above(probe)) {
      hi = probe;
      break;
    }
    lo = probe + 1;
    step *= 2;
  }
  return Bisect(lo, hi, above);
}

template <class Above>
std::size_t GallopBackward(std::size_t lo, std::size_t hi, Above above) {
  std::size_t step = 1;
  while (lo < hi) {
    const std::size_t probe = hi - lo > step ? hi - step : lo;
    if (!above(probe)) {
      lo = probe + 1;
      break;
    }
    hi = probe;
    step *= 2;
  }
  return Bisect(lo, hi, above);
}

// The first position whose key is not below `key`, in ascending keys,
// without a branch on the keys; each step prefetches both next probes.
inline std::size_t LowerBound(const uint32_t* keys, std::size_t n,
                              uint32_t key) {
  if (n == 0) return 0;
  const uint32_t* base = keys;
  while (n > 1) {
    const std::size_t half = n / 2;
    const std::size_t next = (n - half) / 2;
    __builtin_prefetch(base + next);
    __builtin_prefetch(base + half + next);
    base += base[half] < key ? half : 0;
    n -= half;
  }
  return std::size_t(base - keys) + (*base < key);
}

// The positions of n names in key order, equal keys in order of addition;
// name i starts at chars + offsets[i], and every name is readable a word
// past its zero.
std::unique_ptr<uint32_t[]> RankNames(const char* chars,
                                      const uint64_t* offsets, std::size_t n);

// The n IDs in key order as key << 32 | position, equal keys in order of
// addition.
std::unique_ptr<uint64_t[]> RankIds(const uint32_t* keys, std::size_t n);

}  // namespace keys
}  // namespace kelvo

#endif  // KELVO_INDEX_SORTED_RUNS_H_
