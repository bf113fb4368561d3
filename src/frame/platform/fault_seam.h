// The counting half of the test seam declared in frame/platform.h, shared
// by the platform folders; each of them only acts on the outcome (fails the
// operation with its own error, or kills the process its own way).
#ifndef KELVO_FRAME_PLATFORM_FAULT_SEAM_H_
#define KELVO_FRAME_PLATFORM_FAULT_SEAM_H_

namespace kelvo {
namespace platform {
namespace fault {

enum class Outcome { kProceed, kFail, kKill };

// Counts one failable operation, named `step` in a trace ("file sync",
// "rename", ...), and says what becomes of it.
Outcome Count(const char* step);

}  // namespace fault
}  // namespace platform
}  // namespace kelvo

#endif  // KELVO_FRAME_PLATFORM_FAULT_SEAM_H_
