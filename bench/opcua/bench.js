"use strict";
// kelvo opcua, measured: (1) a write seen by a subscribed OPC UA client
// against the same write seen over MQTT through kelvo mqtt, median and p99;
// (2) 50,000 monitored items: the server's CPU idle and at 1,000 writes/s,
// and the latency meanwhile; (3) a browse of every node of 100,000 values.
// The writer is this process (the addon's write, as `kelvo set` would).
//
//   node bench.js TOOL OPCUA_DIR [--records 17000] [--items 50000] [--rate 1000]
//                 [--seconds 10] [--samples 200]
const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const { parseArgs } = require("util");

const [tool, opcuaDir, ...rest] = process.argv.slice(2);
const { values: o } = parseArgs({ args: rest, options: {
  records: { type: "string", default: "17000" }, items: { type: "string", default: "50000" },
  rate: { type: "string", default: "1000" }, seconds: { type: "string", default: "10" },
  samples: { type: "string", default: "200" } } });
const RECORDS = Number(o.records), ITEMS = Number(o.items), RATE = Number(o.rate);
const SECONDS = Number(o.seconds), SAMPLES = Number(o.samples);
const VALUES_PER_RECORD = 5, PER_GROUP = 1000;
const PUBLISHING = 10;  // ms: the least the server takes

const { OPCUAClient, OPCUACertificateManager, ClientSubscription, ClientMonitoredItem,
        ClientMonitoredItemGroup, AttributeIds, TimestampsToReturn, BrowseDirection } =
  require(path.join(opcuaDir, "node_modules", "node-opcua"));
const addon = require(path.join(opcuaDir, "kelvo_opcua.node"));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvo-opcua-bench-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(dir, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

function start(cmd, args, ready) {
  const child = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let text = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} not ready in 120 s:\n${text}`)), 120000);
    const look = (d) => {
      text += d;
      if (ready.test(text)) { clearTimeout(timer); resolve(child); }
    };
    child.stdout.on("data", look);
    child.stderr.on("data", look);
    child.once("exit", (code) => { clearTimeout(timer); reject(new Error(`${cmd} exited ${code}:\n${text}`)); });
  });
}

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;  // clock ticks of 10 ms
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (x) => (x === undefined ? "-" : `${x.toFixed(2)} ms`);

async function main() {
  // The database: RECORDS pumps in groups of 1000, five i32 values each.
  const doc = { database: `Bench${process.pid}`.slice(0, 32), types: [{ name: "Pump", fields: [
    { id: 1, type: 1, size: 4 }, { id: 2, type: 2, size: 16 },
    ...Array.from({ length: VALUES_PER_RECORD }, (_, k) => ({ id: 3 + k, type: 3, size: 4 }))] }],
    groups: [] };
  for (let g = 0; g * PER_GROUP < RECORDS; ++g) {
    const records = [];
    for (let i = g * PER_GROUP; i < Math.min(RECORDS, (g + 1) * PER_GROUP); ++i) {
      records.push({ type: "Pump", name: `P-${i}`, id: i + 1 });
    }
    doc.groups.push({ name: `G${g}`, records });
  }
  const file = path.join(dir, "bench.kelvo");
  fs.writeFileSync(path.join(dir, "bench.json"), JSON.stringify(doc));
  execFileSync(tool, ["load", path.join(dir, "bench.json"), file, "--quiet"]);
  fs.writeFileSync(file + ".schema.json", JSON.stringify({ types: { "3": "i32" } }));

  const port = await freePort();
  const t0 = Date.now();
  const server = await start(tool, ["opcua", file, "--port", String(port), "--pki", path.join(dir, "pki"),
                                   ], /serving/);
  const startup = (Date.now() - t0) / 1000;
  const serverPid = server.pid;
  const rss = () => Number(fs.readFileSync(`/proc/${serverPid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]) / 1024;
  console.log(`kelvo opcua: ${RECORDS} records, ${RECORDS * (VALUES_PER_RECORD + 1)} values; ` +
              `serving after ${startup.toFixed(1)} s, ${rss().toFixed(0)} MB resident`);

  const writer = new addon.Database(file, file + ".schema.json");
  const indexOf = (r) => r;  // catalog index = record number across groups
  let seq = 1;
  const write = (record, value) => writer.write(indexOf(record), [3], [value]);

  const connect = async () => {
    const client = OPCUAClient.create({ endpointMustExist: false,
      clientCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(dir, "client-pki") }) });
    await client.connect(`opc.tcp://127.0.0.1:${port}`);
    return { client, session: await client.createSession() };
  };
  const a = await connect();
  const subscription = ClientSubscription.create(a.session, { requestedPublishingInterval: PUBLISHING,
    requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20, publishingEnabled: true });
  await new Promise((r) => subscription.once("started", r));
  const probe = ClientMonitoredItem.create(subscription, { nodeId: "ns=1;s=G0/P-0/3", attributeId: AttributeIds.Value },
                                           { samplingInterval: 0, queueSize: 100 }, TimestampsToReturn.Both);
  await new Promise((r) => probe.once("changed", r));
  const pending = new Map();  // value -> time written
  const seen = [];
  probe.on("changed", (dv) => {
    const t = pending.get(dv.value.value);
    if (t !== undefined) { seen.push(Number(process.hrtime.bigint() - t) / 1e6); pending.delete(dv.value.value); }
  });
  const sleep = (t) => new Promise((r) => setTimeout(r, t));
  async function measure(send, samples, gap, map = pending) {
    seen.length = 0;
    for (let i = 0; i < samples; ++i) {
      const v = seq++;
      map.set(v, process.hrtime.bigint());
      send(v);
      await sleep(gap + (i % 7));
    }
    await sleep(500);
    return seen.slice();
  }

  // (1) One write, seen over OPC UA and over MQTT.
  const opcua = await measure((v) => write(0, v), SAMPLES, 20);
  let mqtt = null;
  const mqttPending = new Map();
  try {
    const brokerPort = await freePort();
    await start("mosquitto", ["-p", String(brokerPort)], /running|listen/i);
    await start(tool, ["mqtt", file, "--broker", `127.0.0.1:${brokerPort}`, "--node", "bench", "--interval", "0",
                       "--types", file + ".schema.json"], /connected|publish|online/i).catch(() => null);
    const sub = spawn("mosquitto_sub", ["-p", String(brokerPort), "-t", `kelvo/v1/bench/${doc.database}/rec/G0/p-0`]);
    children.push(sub);
    let buffer = "";
    const mqttSeen = [];
    sub.stdout.on("data", (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        try {
          const v = JSON.parse(line).fields["3"];
          const t = mqttPending.get(v);
          if (t !== undefined) { mqttSeen.push(Number(process.hrtime.bigint() - t) / 1e6); mqttPending.delete(v); }
        } catch { /* not a record message */ }
      }
    });
    await sleep(1500);
    probe.removeAllListeners("changed");
    await measure((v) => write(0, v), SAMPLES, 20, mqttPending);
    mqtt = mqttSeen;
    // The broker, the bridge and the subscriber take no part in what follows.
    for (const c of children.splice(1)) c.kill("SIGKILL");
  } catch (e) {
    console.log(`(no MQTT figures: ${e.message.split("\n")[0]})`);
  }
  console.log(`\n1. A write seen by a subscriber (publishing interval ${PUBLISHING} ms, the server's least)`);
  console.log(`   OPC UA (kelvo opcua): median ${ms(quantile(opcua, 0.5))}, p99 ${ms(quantile(opcua, 0.99))} (${opcua.length} writes)`);
  if (mqtt && mqtt.length) {
    console.log(`   MQTT (kelvo mqtt --interval 0): median ${ms(quantile(mqtt, 0.5))}, p99 ${ms(quantile(mqtt, 0.99))} (${mqtt.length} writes)`);
    console.log(`   ratio OPC UA / MQTT: median ${(quantile(opcua, 0.5) / quantile(mqtt, 0.5)).toFixed(1)}x`);
  }
  probe.on("changed", (dv) => {
    const t = pending.get(dv.value.value);
    if (t !== undefined) { seen.push(Number(process.hrtime.bigint() - t) / 1e6); pending.delete(dv.value.value); }
  });

  // (2) ITEMS monitored items of a second client, over all values.
  const b = await connect();
  const big = ClientSubscription.create(b.session, { requestedPublishingInterval: 100,
    requestedLifetimeCount: 1000, requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0, publishingEnabled: true });
  await new Promise((r) => big.once("started", r));
  const tItems = Date.now();
  for (let start = 0; start < ITEMS; start += 5000) {
    const items = [];
    for (let i = start; i < Math.min(ITEMS, start + 5000); ++i) {
      const r = i % RECORDS, f = 3 + Math.floor(i / RECORDS) % VALUES_PER_RECORD;
      items.push({ nodeId: `ns=1;s=G${Math.floor(r / PER_GROUP)}/P-${r}/${f}`, attributeId: AttributeIds.Value });
    }
    const group = ClientMonitoredItemGroup.create(big, items, { samplingInterval: 250, queueSize: 1 },
                                                  TimestampsToReturn.Both);
    await new Promise((r, j) => { group.once("initialized", r); group.once("err", j); });
  }
  let notifications = 0;
  big.on("raw_notification", (n) => {
    for (const d of n.notificationData || []) notifications += (d.monitoredItems || []).length;
  });
  console.log(`\n2. ${ITEMS} monitored items (sampling interval 250 ms asked; subscribed in ${((Date.now() - tItems) / 1000).toFixed(1)} s), ${rss().toFixed(0)} MB resident`);
  await sleep(2000);  // the items' first values go out
  let c0 = cpuSeconds(serverPid);
  await sleep(SECONDS * 500);
  const idle = (cpuSeconds(serverPid) - c0) / (SECONDS / 2);
  console.log(`   idle: server CPU ${(idle * 100).toFixed(1)} % of a core`);
  c0 = cpuSeconds(serverPid);
  notifications = 0;
  seen.length = 0;
  const writesStart = Date.now();
  let writes = 0;
  await new Promise((resolve) => {
    const tick = setInterval(() => {
      const due = Math.floor((Date.now() - writesStart) * RATE / 1000);
      while (writes < due) {
        const r = 1 + (writes * 7919) % (RECORDS - 1);
        write(r, writes);
        if (writes % 50 === 0) {
          const v = seq++;
          pending.set(v, process.hrtime.bigint());
          write(0, v);
        }
        ++writes;
      }
      if (Date.now() - writesStart >= SECONDS * 1000) { clearInterval(tick); resolve(); }
    }, 5);
  });
  await sleep(500);
  const busy = (cpuSeconds(serverPid) - c0) / SECONDS;
  console.log(`   ${RATE} writes/s for ${SECONDS} s: server CPU ${(busy * 100).toFixed(1)} % of a core, ` +
              `${notifications} notifications to the big client; a probe's write seen in median ` +
              `${ms(quantile(seen, 0.5))}, p99 ${ms(quantile(seen, 0.99))} (${seen.length} writes)`);
  await big.terminate();
  await b.session.close();
  await b.client.disconnect();

  // (3) Browse every node under the database.
  const tb = process.hrtime.bigint();
  let nodes = 0;
  let level = ["ns=1;s=#Database"];
  while (level.length > 0) {
    const next = [];
    for (let i = 0; i < level.length; i += 1000) {
      const results = await a.session.browse(level.slice(i, i + 1000).map((nodeId) => ({
        nodeId, browseDirection: BrowseDirection.Forward, referenceTypeId: "HierarchicalReferences",
        includeSubtypes: true, resultMask: 63 })));
      for (const r of results) {
        let refs = r.references || [];
        let cp = r.continuationPoint;
        while (cp && cp.length) {
          const more = await a.session.browseNext(cp, false);
          refs = refs.concat(more.references || []);
          cp = more.continuationPoint;
        }
        for (const ref of refs) {
          nodes++;
          if (ref.nodeClass === 1) next.push(ref.nodeId);  // objects: groups and records
        }
      }
    }
    level = next;
  }
  const browseS = Number(process.hrtime.bigint() - tb) / 1e9;
  console.log(`\n3. Browse of the whole tree: ${nodes} nodes in ${browseS.toFixed(2)} s (${(nodes / browseS).toFixed(0)} nodes/s)`);
  await a.session.close();
  await a.client.disconnect();
  writer.close();
  // The server's own exit (SIGTERM), a few seconds at most.
  await Promise.all(children.splice(0).map((c) => new Promise((resolve) => {
    if (c.exitCode !== null || c.signalCode !== null) return resolve();
    const timer = setTimeout(() => c.kill("SIGKILL"), 5000);
    c.once("exit", () => { clearTimeout(timer); resolve(); });
    c.kill("SIGTERM");
  })));
  process.exit(0);
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
