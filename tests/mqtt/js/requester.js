// An MQTT 5 requester as Node.js programs (and Node-RED's msg.responseTopic)
// write one with MQTT.js: it subscribes to a response topic of its own,
// sends one request naming it, with correlation data, and prints the first
// message that comes back there as one JSON line.
//
//   node requester.js mqtt://127.0.0.1:PORT REQUEST_TOPIC PAYLOAD RESPONSE_TOPIC
'use strict';
const mqtt = require('mqtt');

const [url, topic, payload, responseTopic] = process.argv.slice(2);
const correlation = Buffer.from(`js-${process.pid}`);
const client = mqtt.connect(url, { protocolVersion: 5, clientId: `js-${process.pid}`, reconnectPeriod: 0 });
const timer = setTimeout(() => {
  console.error('no reply within 60 s');
  process.exit(2);
}, 60000);

let replied = false;
client.on('error', (err) => {
  if (replied) return;  // the broker closing on the way out
  console.error(err.message);
  process.exit(3);
});
client.on('connect', () => {
  // The subscription is in place once it is acknowledged.
  client.subscribe(responseTopic, { qos: 1 }, (err) => {
    if (err) {
      console.error(err.message);
      process.exit(3);
    }
    client.publish(topic, payload, { qos: 1, properties: { responseTopic, correlationData: correlation } });
  });
});
client.on('message', (t, message, packet) => {
  const data = packet.properties && packet.properties.correlationData;
  console.log(JSON.stringify({
    topic: t,
    payload: message.toString(),
    correlation: data ? data.toString() : null,
    sent: correlation.toString(),
  }));
  replied = true;
  clearTimeout(timer);
  client.end(true, () => process.exit(0));
});
