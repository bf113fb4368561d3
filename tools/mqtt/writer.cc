/*
 * Handles what the broker delivers: set messages for this node's records and, for a mirror, the
 * schemas and records of its source nodes. OnSession subscribes, OnMessage picks a handler by
 * topic, and both HandleSet and HandleRecord end in Apply, which writes the fields. A source goes
 * in order: its schema must match before its records are subscribed to or accepted. A refused set
 * or record is counted and logged, while a schema that does not fit sets a fatal reason, which
 * Fatal() returns.
 */
#include "writer.h"

#include <cstdlib>
#include <cstring>

namespace kelvo_tool {
namespace mqtt {

namespace {

using Json = nlohmann::json;

const std::size_t kMinMessageLimit = 1 << 20;

std::string Topic(const mosquitto_message& m) { return m.topic ? m.topic : ""; }

// The value of the user property `name`, or "".
std::string UserProperty(const mosquitto_property* props, const char* name) {
  // Each read starts from the property found last, and `skip` makes it move past that one; without
  // it the loop would find the same pair again. The library hands out copies of key and value, so
  // both are freed on every pass.
  std::string found;
  const mosquitto_property* p = props;
  bool skip = false;
  while (found.empty()) {
    char* key = nullptr;
    char* value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &key, &value, skip);
    if (p == nullptr) break;
    if (key && value && std::strcmp(key, name) == 0) found = value;
    std::free(key);
    std::free(value);
    skip = true;
  }
  return found;
}

// Where two schemas part, for the message that refuses a mirror.
std::string Difference(const Json& mine, const Json& theirs) {
  // Only types and groups are compared; the kinds, which say how values read, may differ and are
  // handled in HandleSchema. Sizes are compared first, so the loop can index both arrays.
  // Positions in the message count from 1.
  for (const char* part : {"types", "groups"}) {
    const Json& a = mine[part];
    auto b = theirs.find(part);
    if (b == theirs.end() || !b->is_array()) return std::string("it has no \"") + part + "\"";
    if (a.size() != b->size()) {
      return std::string("it has ") + std::to_string(b->size()) + " " + part + ", this file " +
             std::to_string(a.size());
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] != (*b)[i]) {
        return std::string(part == std::string("types") ? "record type " : "group ") +
               std::to_string(i + 1) + " is " +
               (*b)[i].dump(-1, ' ', false, Json::error_handler_t::replace) + " there and " +
               a[i].dump(-1, ' ', false, Json::error_handler_t::replace) + " here";
      }
    }
  }
  return "";
}

}  // namespace

Writer::Writer(DBHandle db, const Catalog& catalog, const Topics& topics, const Options& options,
               const std::string& schemaText, const std::string& origin, Log& log, Stats& stats)
    : db_(db),
      catalog_(catalog),
      topics_(topics),
      options_(options),
      log_(log),
      stats_(stats),
      schema_(Json::parse(schemaText)),
      origin_(origin) {
  for (const std::string& node : options.from) {
    // The readings stay empty until the source's schema arrives.
    sources_.push_back({node, Topics(options.prefix, node, catalog.database()), false, {}});
  }
  // One entry per record, indexed as the catalog is. Without sources it stays empty, so Apply may
  // be called with `mirrored` only when there are some.
  if (!sources_.empty()) mirrored_.resize(catalog.size());
}

std::string Writer::Fatal() const {
  std::lock_guard<std::mutex> lock(fatalMutex_);
  return fatal_;
}

void Writer::SetFatal(const std::string& why) {
  std::lock_guard<std::mutex> lock(fatalMutex_);
  // The first reason stays; later ones are dropped.
  if (fatal_.empty()) fatal_ = why;
}

// The largest message a set or record may have, never less than 1 MiB. A largest body of 300000
// bytes gives 4 * 300000 + 65536 = 1265536; up to 245760 bytes the minimum holds.
std::size_t Writer::MessageLimit() const {
  // Hex doubles a field and JSON adds its keys: a whole record written as
  // hex fits in four times its body with room to spare.
  return std::max<std::size_t>(kMinMessageLimit, std::size_t(catalog_.maxBody()) * 4 + 65536);
}

bool Writer::GroupAllowed(const std::string& group) const {
  // An empty list allows every group; whether sets are taken at all is decided by allowSet in
  // OnMessage.
  if (options_.allowSetGroups.empty()) return true;
  for (const std::string& g : options_.allowSetGroups) {
    if (g == group) return true;
  }
  return false;
}

uint32_t Writer::BodySize(uint32_t index) const {
  uint32_t size = 0;
  // A null buffer learns the size and copies nothing.
  Kelvo_ReadRecordSnapshot(db_, catalog_.Handle(index), nullptr, &size, nullptr);
  return size;
}

void Writer::OnSession(Connection& c) {
  if (options_.allowSet) {
    if (options_.allowSetGroups.empty()) {
      c.Subscribe(topics_.Base("set") + "#");
    } else {
      for (const std::string& g : options_.allowSetGroups) {
        c.Subscribe(topics_.Base("set") + EscapeLevel(g) + "/+");
      }
    }
  }
  // The records of a source only once its schema is known to match: its
  // retained record messages come after that subscription.
  for (Source& s : sources_) {
    // Cleared so that HandleSchema subscribes to the records again in this session; until then
    // HandleRecord drops what comes.
    s.subscribed = false;
    c.Subscribe(s.topics.schema());
  }
}

void Writer::OnMessage(Connection& c, const mosquitto_message& m,
                       const mosquitto_property* properties) {
  const std::string topic = Topic(m);
  // Drops this bridge's own messages when they come back, known by the origin they carry. User
  // properties exist only in MQTT 5, so older protocols skip the test.
  if (c.v5() && UserProperty(properties, "origin") == origin_) return;
  std::string_view g, r;
  if (options_.allowSet && topics_.Suffix(topic, "set", &g, &r)) {
    HandleSet(c, m, properties);
    return;
  }
  for (Source& s : sources_) {
    if (topic == s.topics.schema()) {
      HandleSchema(c, s, m);
      return;
    }
    // Base() ends in a slash, so a kind or node whose name merely starts the same does not match.
    if (topic.compare(0, s.topics.Base("rec").size(), s.topics.Base("rec")) == 0) {
      HandleRecord(c, s, m);
      return;
    }
  }
}

// Works through `error`: empty means good so far, and the first check that fails fills it.
// Whatever the outcome, one count goes up and one reply is published, so a sender learns of a
// refusal too.
void Writer::HandleSet(Connection& c, const mosquitto_message& m, const mosquitto_property* props) {
  const std::string topic = Topic(m);
  std::string_view g, r;
  topics_.Suffix(topic, "set", &g, &r);
  const std::string where = std::string(g) + "/" + std::string(r);
  std::string error;
  const uint32_t index = catalog_.Find(g, r);
  Json doc;
  std::vector<FieldWrite> writes;
  if (index == kNoRecord) {
    error = "no record " + where + " in this database";
  } else if (!GroupAllowed(catalog_.GroupOf(index).name)) {
    // ParseMessage fills `error` when it fails, which keeps the last branch from running on an
    // empty document. A document that is no object passes this branch and is refused by
    // ParseFields. An empty payload is refused as not JSON.
    error = "group " + std::string(g) + " takes no writes here (--allow-set-group)";
  } else if (ParseMessage(m.payload, static_cast<std::size_t>(std::max(m.payloadlen, 0)),
                          MessageLimit(), &doc, &error) &&
             doc.is_object() && doc.size() != 1) {
    error = "a set message has one member, \"fields\"";
  } else if (error.empty() && ParseFields(doc, *catalog_.TypeOf(index), BodySize(index), nullptr,
                                          false, &writes, &error)) {
    // Not marked as mirrored, so the new state is published as this node's own, like any local
    // write.
    Apply(c, index, writes, false, &error);
  }
  if (error.empty()) {
    ++stats_.setsApplied;
  } else {
    ++stats_.setsRefused;
    log_.Limited("set", Level::kWarning, "set " + codec::Printable(where) + " refused: " + error,
                 {{"topic", topic}});
  }
  // The reply carries the request's correlation data back (MQTT 5).
  mosquitto_property* replyProps = nullptr;
  if (c.v5()) {
    // Built afresh: libmosquitto sends only the first of a copied list.
    mosquitto_property_add_string_pair(&replyProps, MQTT_PROP_USER_PROPERTY, "origin",
                                       origin_.c_str());
    void* data = nullptr;
    uint16_t length = 0;
    // The read returns an allocated copy and the add makes another, so `data` is freed here and
    // the list after the publish.
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
      mosquitto_property_add_binary(&replyProps, MQTT_PROP_CORRELATION_DATA, data, length);
      std::free(data);
    }
  }
  const std::string reply = ReplyPayload(error);
  // The reply topic repeats the group and record levels just as the request spelled them, so the
  // sender can work it out from its own topic.
  c.Publish(topics_.Base("reply") + where, reply.data(), reply.size(), false,
            Connection::Kind::kControl, replyProps);
  mosquitto_property_free_all(&replyProps);
}

void Writer::HandleSchema(Connection& c, Source& s, const mosquitto_message& m) {
  if (m.payloadlen <= 0) return;  // a cleared retained message
  Json doc;
  std::string error;
  // A schema describes the whole database, so it gets 64 times a record's limit, at least 64 MiB.
  // An unreadable one is only logged; the source's state stays as it was.
  if (!ParseMessage(m.payload, static_cast<std::size_t>(m.payloadlen), MessageLimit() * 64, &doc,
                    &error)) {
    log_.Limited("schema", Level::kWarning,
                 "the schema of node " + s.node + " is unreadable: " + error);
    return;
  }
  const std::string difference = doc.is_object() ? Difference(schema_, doc) : "it is no object";
  if (!difference.empty()) {
    SetFatal("node " + s.node + " publishes a database whose schema differs from " + options_.file +
             "'s: " + difference + "; a mirror needs the same file");
    return;
  }
  try {
    auto kinds = doc.find("kinds");
    // Set before the subscription below, because HandleRecord indexes the readings as soon as
    // records arrive. A source without "kinds" gets default-constructed types.
    s.readings =
        ReadingsFor(catalog_, kinds == doc.end() ? codec::Types() : codec::Types::Parse(*kinds));
  } catch (const codec::Error& e) {
    SetFatal("node " + s.node +
             " reads its values by kinds that do not fit this file: " + e.what());
    return;
  }
  // A schema published again in the same session renews the readings without a second
  // subscription. If Subscribe fails, the flag stays false and the next schema message tries
  // again.
  if (!s.subscribed) {
    s.subscribed = c.Subscribe(s.topics.Base("rec") + "#");
    log_.Info("mirroring node " + s.node + " (" + s.topics.root() + ")");
  }
}

void Writer::HandleRecord(Connection& c, Source& s, const mosquitto_message& m) {
  // An empty payload is a cleared retained message and changes nothing here.
  if (m.payloadlen <= 0 || !s.subscribed) return;
  const std::string topic = Topic(m);
  std::string_view g, r;
  std::string error;
  uint32_t index = kNoRecord;
  Json doc;
  std::vector<FieldWrite> writes;
  if (!s.topics.Suffix(topic, "rec", &g, &r) || (index = catalog_.Find(g, r)) == kNoRecord) {
    error = "no such record in this database";
  } else if (ParseMessage(m.payload, static_cast<std::size_t>(m.payloadlen), MessageLimit(), &doc,
                          &error)) {
    // TypeOf points into the catalog's types, so the distance from the first one is the type's
    // number, by which the readings are kept.
    const uint32_t type = static_cast<uint32_t>(catalog_.TypeOf(index) - catalog_.types().data());
    // Values are read as the source writes them but encoded for this file's fields. The ID and
    // name, present in each full record message, are left out rather than refused.
    if (ParseFields(doc, *catalog_.TypeOf(index), BodySize(index), &s.readings[type], true, &writes,
                    &error)) {
      Apply(c, index, writes, true, &error);
    }
  }
  if (error.empty()) {
    ++stats_.mirrored;
  } else {
    ++stats_.mirrorRefused;
    log_.Limited("mirror", Level::kWarning,
                 "record message " + codec::Printable(topic) + " not mirrored: " + error);
  }
}

bool Writer::Apply(Connection& c, uint32_t index, const std::vector<FieldWrite>& writes,
                   bool mirrored, std::string* error) {
  const RecordHandle h = catalog_.Handle(index);
  if (mirrored) {
    std::lock_guard<std::mutex> lock(mirroredMutex_);
    uint64_t version = 0;
    Kelvo_GetRecordVersion(db_, h, &version, nullptr);
    Mirrored& state = mirrored_[index];
    // Counts one version step per write: at version 17 with 3 writes, `to` is 20. It is noted
    // before the first write, so the mark is in place by the time a new version can be seen.
    state.to = version + writes.size();
    state.written = true;
    if (state.retained) {
      // This node's own message for the record would go stale: the source
      // publishes it now.
      const GroupEntry& group = catalog_.GroupOf(index);
      const std::string topic =
          topics_.Base("rec") + group.level + "/" + std::string(catalog_.Level(index));
      // An empty retained payload makes the broker delete the message it keeps. If the publish
      // fails, `retained` stays true and the next mirrored write tries again.
      state.retained = !c.Publish(topic, nullptr, 0, true, Connection::Kind::kControl);
    }
  }
  // Fields are written one at a time, in the order of `writes`. When one is refused, those before
  // it stay written and the rest are not tried.
  for (const FieldWrite& w : writes) {
    if (!Kelvo_WriteRecord(db_, h, w.field->id, w.bytes.data(), w.field->code, w.field->size)) {
      *error = "the library refused to write field " + std::to_string(w.field->id) +
               " (the record stayed held by another writer)";
      return false;
    }
  }
  return true;
}

}  // namespace mqtt
}  // namespace kelvo_tool
