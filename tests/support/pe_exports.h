// The export table of a Windows DLL: names by ordinal, from the loaded image.
#ifndef KELVO_TESTS_SUPPORT_PE_EXPORTS_H_
#define KELVO_TESTS_SUPPORT_PE_EXPORTS_H_

#include <windows.h>

#include <map>
#include <string>

namespace kelvo {
namespace testsupport {

// Ordinal -> name (empty for an export by ordinal only); false when the
// library does not load or has no export table.
inline bool DllExports(const std::string& path, std::map<unsigned, std::string>* pExports) {
  pExports->clear();
  HMODULE module = ::LoadLibraryA(path.c_str());
  if (module == nullptr) return false;
  const char* base = reinterpret_cast<const char*>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  bool ok = dir.VirtualAddress != 0;
  if (ok) {
    auto table = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto functions = reinterpret_cast<const DWORD*>(base + table->AddressOfFunctions);
    auto names = reinterpret_cast<const DWORD*>(base + table->AddressOfNames);
    auto nameOrdinals = reinterpret_cast<const WORD*>(base + table->AddressOfNameOrdinals);
    for (DWORD i = 0; i < table->NumberOfFunctions; ++i) {
      if (functions[i] != 0) (*pExports)[unsigned(table->Base + i)];
    }
    for (DWORD i = 0; i < table->NumberOfNames; ++i)
      (*pExports)[unsigned(table->Base + nameOrdinals[i])] = base + names[i];
  }
  ::FreeLibrary(module);
  return ok;
}

}  // namespace testsupport
}  // namespace kelvo

#endif  // KELVO_TESTS_SUPPORT_PE_EXPORTS_H_
