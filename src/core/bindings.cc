// Bound fields (kelvo.h): a record's field resolved once into a binding
// that kelvo.h reads in line. What a binding holds comes from the private
// view (core/area_view.h), as a field read would find it, and the word
// that tells whether its database is still open from the handle table
// (frame/module.h), which never moves, so a stale binding is told apart
// before the area, unmapped by then, is touched.
#include <cstddef>
#include <cstring>

#include "core/database.h"
#include "core/handle.h"
#include "frame/guard.h"
#include "frame/module.h"

static_assert(uint64_t(1) << kelvo::CHandleTable::kSlotBits == 0x10000,
              "kelvo.h's in-line read takes the generation from above bit 16");
static_assert(sizeof(KelvoBinding) == 48, "a binding is 48 bytes");
static_assert(offsetof(kelvo::CellHeader, seq) == 0, "a binding finds the word at its cell's start");

extern "C" int Kelvo_BindField(DBHandle db, RecordHandle record, uint32_t fieldId,
                               KelvoBinding* binding) {
  return kelvo::Guarded<int>([&] {
    if (binding == nullptr) return 0;
    std::memset(binding, 0, sizeof *binding);
    const kelvo::CRecordDatabase* d = kelvo::FromHandle(db);
    kelvo::FieldPlace p;
    if (d == nullptr || d->m_bBuildMode || fieldId > 0xFFFF ||
        !d->m_area.Locate(record, fieldId, &p)) {
      return 0;
    }
    binding->live = kelvo::detail::g_handles.LiveWord(db);
    if (p.field.inWord != 0) {
      binding->word = reinterpret_cast<const uint64_t*>(reinterpret_cast<const uint8_t*>(p.cell) +
                                                        p.field.wordAt);
      binding->seqBack = p.field.wordAt;
      binding->shift = p.field.shift;
    }
    binding->db = db;
    binding->record = record;
    binding->field = static_cast<uint16_t>(fieldId);
    binding->size = p.field.size;
    binding->type = p.field.code;
    return 1;
  });
}
