// What a schema gives each field of a file's types, worked out once for
// dump (output.h).
#include <cmath>
#include <map>
#include <optional>

#include "output.h"

namespace kelvo_tool {

FieldKinds::FieldKinds(const FileImage& image, const codec::Types& schema) {
  if (schema.empty()) return;
  schema_ = schema.ToJson();
  types_ = image.types.data();
  kinds_.resize(image.types.size());
  metaOf_.resize(image.types.size());
  std::map<std::string, uint32_t> known;  // a meta's members, to its number
  for (std::size_t t = 0; t < image.types.size(); ++t) {
    const TypeInfo& type = image.types[t];
    kinds_[t].assign(type.fields.size(), codec::Kind::kAuto);
    metaOf_[t].assign(type.fields.size(), 0);
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
      const FieldInfo& f = type.fields[i];
      if (std::optional<codec::FieldMeta> meta = schema.Meta(type.name, f.id, f.type)) {
        std::string key = meta->name + '\0' + meta->unit + '\0' + meta->description + '\0' +
                          nlohmann::json({meta->min ? *meta->min : NAN, meta->max ? *meta->max : NAN,
                                          bool(meta->min), bool(meta->max), meta->quality})
                              .dump();
        auto found = known.emplace(key, uint32_t(metas_.size() + 1));
        if (found.second) metas_.push_back(*meta);
        metaOf_[t][i] = found.first->second;
      }
      try {
        kinds_[t][i] = schema.Format(type.name, f.id, f.type, f.size).kind;
        continue;
      } catch (const codec::Error& e) {
        // Shown as without a kind; a crafted type of 250,000 such fields
        // must not give as many lines, nor cost a message each.
        if (++mismatches_ <= kWarningsKept) warnings_.push_back(e.what());
      }
    }
  }
}

codec::FieldFormat FieldKinds::Format(const RecordInfo& record, const TypeInfo& type,
                                  const FieldInfo& field, std::size_t size) const {
  codec::FieldFormat format;
  format.id = field.id;
  format.size = static_cast<uint32_t>(size);
  if (!kinds_.empty() && record.typeIndex >= 1 && record.typeIndex <= kinds_.size()) {
    format.kind = kinds_[record.typeIndex - 1][&field - type.fields.data()];
  }
  // The library serves the field at another size than the file gave (the
  // file changed since it was read): read it without a kind.
  if (!codec::KindFits(format.kind, format.size)) format.kind = codec::Kind::kAuto;
  return format;
}

const codec::FieldMeta* FieldKinds::Meta(const TypeInfo& type, const FieldInfo& field) const {
  if (metaOf_.empty()) return nullptr;
  uint32_t n = metaOf_[&type - types_][&field - type.fields.data()];
  return n == 0 ? nullptr : &metas_[n - 1];
}

codec::Kind FieldKinds::KindOf(const TypeInfo& type, const FieldInfo& field) const {
  if (kinds_.empty()) return codec::Kind::kAuto;
  return kinds_[&type - types_][&field - type.fields.data()];
}

}  // namespace kelvo_tool
