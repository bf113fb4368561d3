// The C interface boundary: no C++ exception may cross it.
#ifndef KELVO_FRAME_GUARD_H_
#define KELVO_FRAME_GUARD_H_

namespace kelvo {

// Runs `body` and turns any exception (memory exhaustion included) into the
// function's failure result, 0.
template <class R, class F>
R Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return R(0);
  }
}

}  // namespace kelvo

#endif  // KELVO_FRAME_GUARD_H_
