#include "writer.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "source_schema.h"

namespace kelvo_tool {
namespace mqtt {

namespace {

using Json = nlohmann::json;

const std::size_t kMinMessageLimit = 1 << 20;
// Room for what a mirrored node's schema may say beyond the one this file
// sends (names, units, descriptions): so much, and so much a field.
const std::size_t kSchemaSlack = 1 << 20, kSchemaSlackPerField = 512;
const std::size_t kCorrelationLimit = 1024;
// Retained set requests remembered as told; more are told a few times a minute.
const std::size_t kToldKept = 4096;
// A clearing that has not seen its end by then (a broker that does not
// send a client its own messages) stops.
const auto kClearingLimit = std::chrono::seconds(30);

std::string Topic(const mosquitto_message& m) { return m.topic ? m.topic : ""; }

std::size_t PayloadSize(const mosquitto_message& m) {
  return static_cast<std::size_t>(std::max(m.payloadlen, 0));
}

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

// The payload's "origin" member, or "".
std::string OriginOf(const Json& doc) {
  auto it = doc.is_object() ? doc.find("origin") : doc.end();
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Writer::Writer(DBHandle db, const Catalog& catalog, Held& held, const Topics& topics,
               const Options& options, const std::string& schemaText, const std::string& origin,
               Log& log, Stats& stats)
    : db_(db),
      catalog_(catalog),
      held_(held),
      topics_(topics),
      options_(options),
      log_(log),
      stats_(stats),
      schema_(Json::parse(schemaText)),
      schemaSize_(schemaText.size()),
      origin_(origin) {
  for (const std::string& node : options.from) {
    sources_.push_back({node, Topics(options.prefix, node, catalog.database()), false, {}});
  }
  if (!sources_.empty()) {
    mirrored_.resize(catalog.size());
    for (const TypeLayout& t : catalog.types()) {
      std::vector<codec::FieldFormat> readings;
      for (const FieldSlot& f : t.fields) {
        readings.push_back(f.reading);
        readings.back().min = readings.back().max = std::nullopt;
      }
      mirrorReadings_.push_back(std::move(readings));
    }
  }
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

std::size_t Writer::MessageLimit() const {
  // Hex doubles a field and JSON adds its keys: a whole record written as
  // hex fits in four times its body with room to spare, and its keys (names
  // of up to 64 bytes) in so much a field.
  std::size_t fields = 0;
  for (const TypeLayout& t : catalog_.types()) fields = std::max(fields, t.fields.size());
  return std::max<std::size_t>(kMinMessageLimit,
                               std::size_t(catalog_.maxBody()) * 4 + 80 * fields + 65536);
}

std::size_t Writer::SchemaLimit() const {
  // A schema that matches this file's is this file's but for the names,
  // units and descriptions it gives.
  std::size_t fields = 0;
  for (const TypeLayout& t : catalog_.types()) fields += t.fields.size();
  return 2 * schemaSize_ + kSchemaSlack + kSchemaSlackPerField * fields;
}

std::size_t Writer::PacketLimit() const {
  // The payload, a topic of at most 65535 bytes, the packet's header and
  // MQTT 5's properties.
  return std::max(MessageLimit(), SchemaLimit()) + 65535 + 1024;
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

bool Writer::FileIsCurrent() const {
  return Kelvo_IsFileOfDatabase(db_, options_.file.c_str()) == 1;
}

uint32_t Writer::BodySize(uint32_t index) const {
  uint32_t size = 0;
  // A null buffer learns the size and copies nothing.
  Kelvo_ReadRecordSnapshot(db_, catalog_.Handle(index), nullptr, &size, nullptr);
  return size;
}

void Writer::OnSession(Connection& c) {
  if (options_.allowSet) {
    // Retained as published: a set sent with the retain flag shows it even
    // to a subscription that was there first, and is refused (MQTT 5).
    if (options_.allowSetGroups.empty()) {
      c.Subscribe(topics_.Base("set") + "#", Connection::kRetainAsPublished);
    } else {
      for (const std::string& g : options_.allowSetGroups) {
        c.Subscribe(topics_.Base("set") + EscapeLevel(g) + "/+", Connection::kRetainAsPublished);
      }
    }
  }
  // The records of a source only once its schema is known to match: its
  // retained record messages come after that subscription.
  for (Source& s : sources_) {
    s.subscribed = false;
    c.Subscribe(s.topics.schema());
  }
  std::lock_guard<std::mutex> lock(clearMutex_);
  if (options_.cleanRetained && !cleared_ && !clearing_) {
    // Its own messages too: the status it publishes next marks the end of
    // the retained ones.
    clearing_ = c.Subscribe(topics_.Base("rec") + "#", Connection::kOwnMessages) &&
                c.Subscribe(topics_.status(), Connection::kOwnMessages);
    clearingSince_ = std::chrono::steady_clock::now();
  }
}

void Writer::Tick(Connection& c) {
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(clearMutex_);
    late = clearing_ && std::chrono::steady_clock::now() - clearingSince_ > kClearingLimit;
  }
  if (late) {
    log_.Warn("the broker did not send back this bridge's own status within " +
              std::to_string(kClearingLimit.count()) +
              " s: the clearing of retained record messages stops there");
    EndClearing(c);
  }
}

void Writer::EndClearing(Connection& c) {
  {
    std::lock_guard<std::mutex> lock(clearMutex_);
    if (!clearing_) return;
    clearing_ = false;
    cleared_ = true;
  }
  c.Unsubscribe(topics_.Base("rec") + "#");
  c.Unsubscribe(topics_.status());
  if (stats_.retainedCleared != 0) {
    log_.Info("cleared " + std::to_string(stats_.retainedCleared.load()) +
              " retained record messages of records this file does not have");
  }
}

bool Writer::HandleOwn(Connection& c, const mosquitto_message& m) {
  const std::string topic = Topic(m);
  const bool status = topic == topics_.status();
  if (!status && topic.compare(0, topics_.Base("rec").size(), topics_.Base("rec")) != 0) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(clearMutex_);
    if (!clearing_) return true;  // late copies of what is unsubscribed now
  }
  if (status) {
    // This bridge's own status, as the broker passes it on now (not as it
    // kept it): every retained message of the subscriptions came before.
    Json doc;
    std::string error;
    if (!m.retain && ParseMessage(m.payload, PayloadSize(m), 4096, &doc, &error) &&
        OriginOf(doc) == origin_) {
      EndClearing(c);
    }
    return true;
  }
  // Only what the broker kept: the messages this bridge sends now pass by.
  if (!m.retain || m.payloadlen <= 0) return true;
  std::string_view g, r;
  if (topics_.Suffix(topic, "rec", &g, &r) && catalog_.Find(g, r) != kNoRecord) return true;
  if (c.Publish(topic, nullptr, 0, true, Connection::Kind::kControl)) ++stats_.retainedCleared;
  return true;
}

void Writer::OnMessage(Connection& c, const mosquitto_message& m,
                       const mosquitto_property* properties) {
  if (HandleOwn(c, m)) return;
  const std::string topic = Topic(m);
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
    if (topic.compare(0, s.topics.Base("rec").size(), s.topics.Base("rec")) == 0) {
      HandleRecord(c, s, m);
      return;
    }
  }
}

void Writer::SendReply(Connection& c, const Reply& reply, const std::string& error) {
  mosquitto_property* props = nullptr;
  if (c.v5()) {
    // Built afresh: libmosquitto sends only the first of a copied list.
    mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "origin",
                                       origin_.c_str());
    if (!reply.correlationData.empty()) {
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                    reply.correlationData.data(),
                                    static_cast<uint16_t>(reply.correlationData.size()));
    }
  }
  const std::string payload = ReplyPayload(error, reply.correlation);
  c.Publish(reply.topic, payload.data(), payload.size(), false, Connection::Kind::kControl, props);
  mosquitto_property_free_all(&props);
}

void Writer::HandleSet(Connection& c, const mosquitto_message& m, const mosquitto_property* props) {
  const std::string topic = Topic(m);
  std::string_view g, r;
  topics_.Suffix(topic, "set", &g, &r);
  const std::string where = std::string(g) + "/" + std::string(r);
  std::string error;
  Reply reply;
  reply.topic = topics_.Base("reply") + where;
  if (c.v5()) {
    void* data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
      reply.correlationData.assign(static_cast<const char*>(data), length);
      reply.asked = true;
      std::free(data);
    }
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
      const std::string asked(response);
      std::free(response);
      reply.asked = true;
      if (ReplyTopicAllowed(options_.prefix, asked)) {
        reply.topic = asked;
      } else {
        error = "the response topic \"" + codec::Printable(asked) +
                "\" is refused: a topic name without wildcards, outside this layout's topics "
                "but its reply topics";
      }
    }
  }
  Json doc;
  std::string parseError;
  const bool parsed = ParseMessage(m.payload, PayloadSize(m), MessageLimit(), &doc, &parseError);
  auto correlation = parsed && doc.is_object() ? doc.find("correlation") : doc.end();
  if (parsed && doc.is_object() && correlation != doc.end()) {
    reply.asked = true;
    if ((correlation->is_string() &&
         correlation->get_ref<const std::string&>().size() <= kCorrelationLimit) ||
        correlation->is_number_integer()) {
      reply.correlation = *correlation;
    } else if (error.empty()) {
      error = "\"correlation\" is a text of at most " + std::to_string(kCorrelationLimit) +
              " bytes or an integer";
    }
  }
  if (m.retain) {
    RefuseRetainedSet(c, m, where, reply);
    return;
  }
  // Record names match ignoring case; either spelling of an escape will do.
  const uint32_t index = catalog_.Find(EscapeLevel(UnescapeLevel(g)), RecordLevel(UnescapeLevel(r)));
  std::vector<FieldWrite> writes;
  if (!error.empty()) {
  } else if (!parsed) {
    error = parseError;
  } else if (doc.is_object() && (doc.size() > 2 || (doc.size() == 2 && correlation == doc.end()))) {
    error = "a set message has \"fields\" and may have \"correlation\", nothing else";
  } else if (index == kNoRecord) {
    error = "no record " + where + " in this database";
  } else if (!GroupAllowed(catalog_.GroupOf(index).name)) {
    error = "group " + std::string(g) + " takes no writes here (--allow-set-group)";
  } else if (held_.Is(index)) {
    error = "the record is held by a writer that does not go on (stopped?); try again later";
  } else if (!FileIsCurrent()) {
    error = options_.file +
            " was saved anew or replaced: the bridge is opening it again; send the set again";
  } else if (ParseFields(doc, *catalog_.TypeOf(index), BodySize(index),
                         catalog_.TypeOf(index)->names, nullptr, false, &writes, &error) &&
             Apply(c, index, writes, false, &error) && !FileIsCurrent()) {
    // The write went to the record area the file had: no reader opens it
    // any more.
    error = options_.file +
            " was saved anew or replaced during the write, which no reader of it sees; send the "
            "set again";
  }
  if (error.empty()) {
    ++stats_.setsApplied;
  } else {
    ++stats_.setsRefused;
    log_.Limited("set", Level::kWarning, "set " + codec::Printable(where) + " refused: " + error,
                 {{"topic", topic}});
  }
  SendReply(c, reply, error);
}

void Writer::RefuseRetainedSet(Connection& c, const mosquitto_message& m,
                               const std::string& where, const Reply& reply) {
  ++stats_.setsRefused;
  const std::string topic = Topic(m);
  const uint64_t key = std::hash<std::string>()(
      topic + '\0' + std::string(static_cast<const char*>(m.payload), PayloadSize(m)));
  bool first = false, full = false;
  {
    std::lock_guard<std::mutex> lock(toldMutex_);
    full = told_.size() >= kToldKept && told_.count(key) == 0;
    if (!full) first = told_.insert(key).second;
  }
  const std::string error =
      "a retained set is never applied (it would be again at every start and reconnect); clear "
      "it with: mosquitto_pub -r -n -t '" +
      codec::Printable(topic) + "'";
  if (full) {
    log_.Limited("retained-set", Level::kWarning, "set " + codec::Printable(where) + " refused: " + error,
                 {{"topic", topic}});
  } else if (first) {
    log_.Write(Level::kWarning, "set " + codec::Printable(where) + " refused: " + error,
               {{"topic", topic}});
  }
  if ((first || full) && reply.asked) SendReply(c, reply, error);
}

void Writer::HandleSchema(Connection& c, Source& s, const mosquitto_message& m) {
  if (m.payloadlen <= 0) return;  // a cleared retained message
  Json doc;
  std::string error;
  if (!ParseMessage(m.payload, PayloadSize(m), SchemaLimit(), &doc, &error)) {
    log_.Limited("schema", Level::kWarning,
                 "the schema of node " + s.node + " is unreadable: " + error);
    return;
  }
  std::vector<FieldNames> names;
  const std::string difference = CompareSchemas(schema_, doc, &names);
  if (!difference.empty()) {
    SetFatal("node " + s.node + " publishes a database whose schema differs from " + options_.file +
             "'s: " + difference + "; a mirror needs the same file");
    return;
  }
  s.names = std::move(names);
  if (!s.subscribed) {
    const std::string said = "mirroring node " + s.node + " (" + s.topics.root() + ")";
    s.subscribed = c.Subscribe(s.topics.Base("rec") + "#", 0, [this, said] { log_.Info(said); });
  }
}

void Writer::HandleRecord(Connection& c, Source& s, const mosquitto_message& m) {
  if (m.payloadlen <= 0 || !s.subscribed) return;
  const std::string topic = Topic(m);
  std::string_view g, r;
  std::string error;
  uint32_t index = kNoRecord;
  Json doc;
  std::vector<FieldWrite> writes;
  if (!s.topics.Suffix(topic, "rec", &g, &r) || (index = catalog_.Find(g, r)) == kNoRecord) {
    error = "no such record in this database";
  } else if (ParseMessage(m.payload, PayloadSize(m), MessageLimit(), &doc, &error)) {
    // This bridge's own message come back (no user properties in MQTT 3.1.1).
    if (OriginOf(doc) == origin_) return;
    // The source could not read the record: nothing to write.
    auto status = doc.is_object() ? doc.find("status") : doc.end();
    if (status != doc.end() && *status != "ok") return;
    const TypeLayout& layout = *catalog_.TypeOf(index);
    const std::size_t type = static_cast<std::size_t>(&layout - catalog_.types().data());
    auto typeName = doc.is_object() ? doc.find("type") : doc.end();
    if (typeName != doc.end() && *typeName != layout.name) {
      error = "it is a record of type " +
              typeName->dump(-1, ' ', false, Json::error_handler_t::replace) + " there and \"" +
              codec::Printable(layout.name) + "\" here";
    } else if (held_.Is(index)) {
      error = "the record is held here by a writer that does not go on";
    } else if (ParseFields(doc, layout, BodySize(index), s.names[type], &mirrorReadings_[type],
                           true, &writes, &error)) {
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
    state.to = version + (writes.empty() ? 0 : 1);
    state.written = true;
    if (state.retained) {
      // This node's own message for the record would go stale: the source
      // publishes it now.
      const GroupEntry& group = catalog_.GroupOf(index);
      const std::string topic =
          topics_.Base("rec") + group.level + "/" + std::string(catalog_.Level(index));
      state.retained = !c.Publish(topic, nullptr, 0, true, Connection::Kind::kControl);
    }
  }
  if (writes.empty()) return true;  // a mirrored record of ID and name only
  std::vector<KelvoFieldValue> values;
  values.reserve(writes.size());
  for (const FieldWrite& w : writes) {
    values.push_back({w.field->id, w.field->code, w.field->size, w.bytes.data()});
  }
  // One write: a reader sees all of the fields or none, at one version.
  if (!Kelvo_WriteFields(db_, h, values.data(), static_cast<uint32_t>(values.size()))) {
    // The fields were checked against the layout: the record stayed held.
    // Its second is spent, once: from now on it is refused at once.
    held_.Mark(index);
    *error = "the library refused the write (the record stayed held by another writer)";
    return false;
  }
  return true;
}

}  // namespace mqtt
}  // namespace kelvo_tool
