// Named shared sections: the interface's two calls over the one routine
// each platform has (posix/sections.cc, win32/sections.cc).
#include "frame/platform/common.h"

namespace kelvo {
namespace platform {

std::unique_ptr<SectionView> CreateSection(const std::string& name, uint32_t size,
                                           const SectionFill& fill, bool* pCreated) {
  if (pCreated) *pCreated = false;
  if (size == 0) return nullptr;
  return AcquireSection(name, true, size, &fill, pCreated);
}

std::unique_ptr<SectionView> OpenSection(const std::string& name) {
  return AcquireSection(name, false, 0, nullptr, nullptr);
}

}  // namespace platform
}  // namespace kelvo
