/*
 * Orders two names by their first differing folded byte, taking the slot width as b's end.
 */
#include "index/name_key.h"

namespace kelvo {

int CompareNameKey(const char* a, const char* b, std::size_t widthB) {
  for (std::size_t i = 0;; ++i) {
    const unsigned ca = keys::FoldByte(a[i]);
    const unsigned cb = i < widthB ? keys::FoldByte(b[i]) : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

}  // namespace kelvo
