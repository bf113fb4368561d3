// The bridge's message bodies: record states, status, replies, and the
// JSON that set and mirrored record messages bring. Values are the codec's
// (kelvo_codec/codec.h), so they read and write as `kelvo get`, `set` and
// `dump --json` do.
#ifndef KELVO_TOOLS_MQTT_PAYLOAD_H_
#define KELVO_TOOLS_MQTT_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "catalog.h"

namespace kelvo_tool {
namespace mqtt {

// {"id": 101, "name": "P-101", "group": "Intake", "type": "Pump", "version":
// 17, "time": "2026-12-26T10:00:00.123456789Z", "status": "ok", "origin":
// "n1@...", "fields": {"3": 1450, ...}}: every field the record's body
// holds, keyed by number, or with `namesAsKeys` by its schema name where it
// has one ("speed": 1450). "id" and "name" are null for a record without
// fields 1 and 2, "time" for one never written. A value that JSON cannot carry exactly (a
// text that is not UTF-8) goes as {"hex": ...}, so that a mirror stores the
// same bytes. "origin" tells a bridge its own messages where the protocol
// cannot (MQTT 3.1.1 has no user properties).
void AppendRecordPayload(std::string* out, const Catalog& catalog, uint32_t index,
                         const uint8_t* body, uint32_t size, uint64_t version,
                         uint64_t writeTimeNs, const std::string& origin, bool namesAsKeys);
// A record held by a writer that does not go on: {"id", "name", "group",
// "type", "version" (of the last state published, null for none), "status": "held",
// "origin"}, and no fields: the bridge cannot read them.
void AppendHeldPayload(std::string* out, const Catalog& catalog, uint32_t index,
                       const uint64_t* version, const std::string& origin);

// {"state": "online", "records": N, "since": ..., "origin": ...}.
std::string OnlinePayload(uint32_t records, const std::string& since, const std::string& origin);
// {"state": "offline"}: the last will and the goodbye.
std::string OfflinePayload();
// {"ok": true} or {"ok": false, "error": "..."}, with the request's
// "correlation" member when it had one (not null).
std::string ReplyPayload(const std::string& error, const nlohmann::json& correlation);

// JSON text of at most `limit` bytes nested at most a few levels deep
// (what these messages need), or false with *error; the whole text is
// never parsed when it is too large or too deep.
bool ParseMessage(const void* data, std::size_t size, std::size_t limit, nlohmann::json* doc,
                  std::string* error);

struct FieldWrite {
  const FieldSlot* field = nullptr;
  std::vector<uint8_t> bytes;  // exactly field->size
};

// The "fields" object of a set or record message, as writes for a record
// of `type` whose body has `bodySize` bytes: every key a field number the
// body holds or a name `names` gives one, every value checked as `kelvo set`
// checks it: a number, or a text of one for a field that reads as numbers
// (dashboards send "1500"), within the schema's range. `readings`, when not
// null, reads the values by other formats (a mirror's, without ranges),
// `names` is the record type's names as the message's sender gives them.
// Fields 1 and 2 (the record's ID and name, by which topics and lookups
// find it) are refused, or with `skipIdentity` left out. False with *error
// naming the first fault; nothing is written either way.
bool ParseFields(const nlohmann::json& doc, const TypeLayout& type, uint32_t bodySize,
                 const FieldNames& names, const std::vector<codec::FieldFormat>* readings,
                 bool skipIdentity, std::vector<FieldWrite>* writes, std::string* error);

}  // namespace mqtt
}  // namespace kelvo_tool

#endif  // KELVO_TOOLS_MQTT_PAYLOAD_H_
