// A subscriber with MQTT.js, as a Node.js dashboard writes one: it reads
// the bridge's schema message and one record's messages with nothing but
// them, then writes the record by a set (MQTT 5, with a response topic of
// its own) and reads the state that follows. Prints two JSON lines, each
// {"type", "version", "values", "kinds"}: the record's values by field name
// (the schema's, or the number), and what JSON.parse gave each ("int" for
// a whole number, "float" for another, "str" for a string); the second
// also has the set's "reply".
//
//   node reader.js mqtt://127.0.0.1:PORT ROOT RECORD SET_FIELDS_JSON
'use strict';
const mqtt = require('mqtt');

const [url, root, record, setFields] = process.argv.slice(2);
const responseTopic = `clients/js-reader-${process.pid}/reply`;
const client = mqtt.connect(url, { protocolVersion: 5, clientId: `js-reader-${process.pid}`, reconnectPeriod: 0 });
const timer = setTimeout(() => {
  console.error('nothing within 60 s');
  process.exit(2);
}, 60000);

let schema = null, first = null, reply = null, last = null;

function kindOf(value) {
  if (typeof value === 'number') return Number.isInteger(value) ? 'int' : 'float';
  return typeof value === 'string' ? 'str' : typeof value;
}

// The record's type and its fields from the schema message alone.
function shown(state) {
  const type = schema.types.find((t) => t.name === state.type);
  const names = {};
  for (const f of type.fields) names[String(f.id)] = f.name || String(f.id);
  const values = {}, kinds = {};
  for (const [key, value] of Object.entries(state.fields)) {
    const name = names[key] || key;
    values[name] = value;
    kinds[name] = kindOf(value);
  }
  return { type: state.type, version: state.version, values, kinds };
}

function step() {
  if (!first && schema && last) {
    first = shown(last);
    console.log(JSON.stringify(first));
    client.publish(`${root}/set/${record}`, JSON.stringify({ fields: JSON.parse(setFields) }),
                   { qos: 1, properties: { responseTopic, correlationData: Buffer.from('js') } });
  } else if (first && reply && (!reply.ok || last.version > first.version)) {
    const after = shown(last);
    after.reply = reply;
    console.log(JSON.stringify(after));
    clearTimeout(timer);
    client.end(true, () => process.exit(0));
  }
}

client.on('error', (err) => {
  console.error(err.message);
  process.exit(3);
});
client.on('connect', () => {
  client.subscribe([`${root}/schema`, `${root}/rec/${record}`, responseTopic], { qos: 1 }, (err) => {
    if (err) {
      console.error(err.message);
      process.exit(3);
    }
  });
});
client.on('message', (topic, message) => {
  const payload = JSON.parse(message.toString());
  if (topic === `${root}/schema`) schema = payload;
  else if (topic === responseTopic) reply = payload;
  else last = payload;
  step();
});
