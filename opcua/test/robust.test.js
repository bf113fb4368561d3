"use strict";
// What clients cannot do to the server: a client with thousands of
// monitored items, one that vanishes without a goodbye, and bytes that are
// no OPC UA at all leave it serving the others; a file saved anew is served
// afresh and no write goes to records nobody reads any more.
const test = require("node:test");
const assert = require("node:assert");
const net = require("net");
const path = require("path");
const { spawn, execFileSync } = require("child_process");
const { AttributeIds, ClientSubscription, ClientMonitoredItem, DataType, TimestampsToReturn, Variant } =
  require("node-opcua");
const { tool, tempDir, makeDatabase, startServer, connect, kelvoSet, nextValue } = require("./support");
const { doc, schema, fieldId } = require("./fixture");

// Enough items that a server which handled them in the event loop's way
// (one timer each, a read each) would stall the others; the benchmark runs
// 50,000.
const ITEMS = 5000;

const speed = fieldId("Intake/P-101", "speed", 3);
const types = (file) => ["--types", file + ".schema.json"];

// A subscribed client sees `kelvo set` of P-101's speed within 10 s.
async function stillServing(t, server, file, v) {
  const { session } = await connect(t, server);
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: 50, requestedLifetimeCount: 100, requestedMaxKeepAliveCount: 10,
    publishingEnabled: true,
  });
  await new Promise((resolve) => subscription.once("started", resolve));
  const item = ClientMonitoredItem.create(subscription, { nodeId: speed, attributeId: AttributeIds.Value },
                                          { samplingInterval: 0, queueSize: 10 }, TimestampsToReturn.Both);
  await nextValue(item, () => true);
  const arrived = nextValue(item, (dv) => dv.value.value === v);
  kelvoSet(file, "P-101", 3, v, types(file));
  await arrived;
  await subscription.terminate();
}

function send(port, bytes) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1", () => socket.end(bytes));
    socket.on("error", () => {});
    socket.on("close", resolve);
    // A server that waits for the rest is left after half a second.
    socket.setTimeout(500, () => socket.destroy());
  });
}

test("the server goes on serving", async (t) => {
  const dir = tempDir(t);
  const { file } = makeDatabase(dir, doc, schema);
  const server = await startServer(t, file, ["--allow-set"]);

  await t.test("a client with thousands of items, killed without a goodbye", async () => {
    const nodes = ["Intake/P-101", "Intake/P-102"].flatMap((r) =>
      [fieldId(r, "speed", 3), fieldId(r, "mode", 4), `ns=1;s=${r}/5`, `ns=1;s=${r}/8`]);
    const child = spawn(process.execPath, [path.join(__dirname, "helpers", "many_items.js"), server.url,
                                           path.join(dir, "client-pki"), String(ITEMS), ...nodes],
                        { stdio: ["ignore", "pipe", "inherit"] });
    t.after(() => child.kill("SIGKILL"));
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the many-item client did not subscribe in 60 s")), 60000);
      child.stdout.on("data", (d) => { if (/subscribed/.test(d)) { clearTimeout(timer); resolve(); } });
      child.once("exit", (code) => { clearTimeout(timer); reject(new Error(`the many-item client exited (${code})`)); });
    });
    await stillServing(t, server, file, 1001);
    child.kill("SIGKILL");
    await new Promise((resolve) => child.once("exit", resolve));
    await stillServing(t, server, file, 1002);
  });

  await t.test("bytes that are no OPC UA", async () => {
    const hello = (size) => {
      const b = Buffer.alloc(32);
      b.write("HELF", 0, "latin1");
      b.writeUInt32LE(size, 4);
      return b;
    };
    // A proper Hello, then a message chunk of garbage on the channel.
    const url = Buffer.from(server.url);
    const properHello = Buffer.alloc(32 + url.length);
    properHello.write("HELF", 0, "latin1");
    properHello.writeUInt32LE(properHello.length, 4);
    properHello.writeUInt32LE(0, 8);                  // protocol version
    properHello.writeUInt32LE(65536, 12);             // receive buffer
    properHello.writeUInt32LE(65536, 16);             // send buffer
    properHello.writeUInt32LE(0, 20);                 // no message limit
    properHello.writeUInt32LE(0, 24);                 // no chunk limit
    properHello.writeUInt32LE(url.length, 28);
    url.copy(properHello, 32);
    const garbage = Buffer.alloc(64, 0xa5);
    garbage.write("MSGF", 0, "latin1");
    garbage.writeUInt32LE(garbage.length, 4);
    const inputs = [
      Buffer.concat([properHello, garbage]),
      Buffer.from("GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
      hello(0xffffffff),                 // a message that says it is 4 GB
      hello(8),                          // shorter than its own header
      Buffer.concat([hello(1 << 20), Buffer.alloc(1000, 0xff)]),  // cut short
      Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919) & 0xff)),
    ];
    for (const bytes of inputs) await send(server.port, bytes);
    assert.ok(server.alive(), server.stderr());
    await stillServing(t, server, file, 1003);
  });

  await t.test("a file saved anew is served afresh", async () => {
    const { session } = await connect(t, server);
    const json = path.join(dir, "plant.json");
    // The same records under a new save time stamp.
    await new Promise((r) => setTimeout(r, 1100));
    execFileSync(tool, ["load", json, file, "--quiet"]);
    const write = (v) => session.write([{ nodeId: `ns=1;s=Intake/V-111/3`, attributeId: AttributeIds.Value,
                                          value: { value: new Variant({ dataType: DataType.Int32, value: v }) } }]);
    // Until the server has the new file, writes are refused; then they land
    // where `kelvo get` reads.
    const deadline = Date.now() + 10000;
    for (let v = 1; ; ++v) {
      const [status] = await write(v);
      if (status.name === "Good") {
        const got = JSON.parse(execFileSync(tool, ["get", file, "V-111", "3", "--json", ...types(file)]).toString());
        assert.strictEqual(got.value ?? got.number, v);
        break;
      }
      assert.strictEqual(status.name, "BadResourceUnavailable");
      assert.ok(Date.now() < deadline, "the new file was not served within 10 s");
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(server.alive());
  });

  await t.test("a file saved anew with other records is served as its own tree", async () => {
    const { session } = await connect(t, server);
    const json = path.join(dir, "plant.json");
    const grown = JSON.parse(require("fs").readFileSync(json, "utf8"));
    grown.groups[0].records.push({ type: "Valve", name: "V-112", id: 112, fields: { "3": 12 } });
    require("fs").writeFileSync(json, JSON.stringify(grown));
    await new Promise((r) => setTimeout(r, 1100));  // a save time stamp of its own
    execFileSync(tool, ["load", json, file, "--quiet"]);
    const deadline = Date.now() + 10000;
    for (;;) {
      const [dv] = await session.read([{ nodeId: "ns=1;s=Intake/V-112/3", attributeId: AttributeIds.Value }]);
      if (dv.statusCode.name === "Good") {
        assert.strictEqual(dv.value.value, 12);
        break;
      }
      assert.ok(Date.now() < deadline, `V-112 was not served within 10 s (${dv.statusCode.name})`);
      await new Promise((r) => setTimeout(r, 100));
    }
    const [old] = await session.read([{ nodeId: "ns=1;s=Intake/V-111/3", attributeId: AttributeIds.Value }]);
    assert.strictEqual(old.statusCode.name, "Good");
    await stillServing(t, server, file, 1004);
  });
});
