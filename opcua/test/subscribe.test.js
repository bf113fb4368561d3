"use strict";
// Subscriptions fed by the change feed: a `kelvo set` in another process
// reaches a subscribed client; sampling intervals fold changes; deadbands
// and queue sizes are the client's.
const { spawn } = require("child_process");
const test = require("node:test");
const assert = require("node:assert");
const { AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn,
        DataChangeFilter, DataChangeTrigger, DeadbandType, DataType } = require("node-opcua");
const { tempDir, makeDatabase, startServer, connect, kelvoSet, nextValue } = require("./support");
const { doc, schema, fieldId } = require("./fixture");

async function subscribe(t, session, publishingInterval = 50) {
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: publishingInterval, requestedLifetimeCount: 1000,
    requestedMaxKeepAliveCount: 20, maxNotificationsPerPublish: 0, publishingEnabled: true,
  });
  await new Promise((resolve) => subscription.once("started", resolve));
  t.after(() => subscription.terminate().catch(() => {}));
  return subscription;
}

async function monitor(subscription, nodeId, parameters) {
  const item = ClientMonitoredItem.create(subscription, { nodeId, attributeId: AttributeIds.Value },
                                          { samplingInterval: 0, queueSize: 10, discardOldest: true, ...parameters },
                                          TimestampsToReturn.Both);
  // The first notification is the value at the start.
  const first = await nextValue(item, () => true);
  return { item, first };
}

test("subscriptions", async (t) => {
  const dir = tempDir(t);
  const { file } = makeDatabase(dir, doc, schema);
  const server = await startServer(t, file);
  const { session } = await connect(t, server);
  const subscription = await subscribe(t, session);
  const speed = fieldId("Intake/P-101", "speed", 3);

  await t.test("a write by another process arrives with its write time", async () => {
    const { item, first } = await monitor(subscription, speed);
    assert.strictEqual(first.value.value, 1452);
    const before = Date.now();
    const arrived = nextValue(item, (dv) => dv.value.value === 1500);
    kelvoSet(file, "P-101", 3, 1500, ["--types", file + ".schema.json"]);
    const dv = await arrived;
    assert.strictEqual(dv.statusCode.name, "Good");
    assert.ok(Math.abs(dv.sourceTimestamp.getTime() - before) < 5000, "the write time is the source timestamp");
    await item.terminate();
  });

  await t.test("items of other fields of the record hear nothing of it", async () => {
    const { item } = await monitor(subscription, fieldId("Intake/P-101", "mode", 4));
    let told = 0;
    item.on("changed", () => told++);
    const speedItem = await monitor(subscription, speed);
    const arrived = nextValue(speedItem.item, (dv) => dv.value.value === 1600);
    kelvoSet(file, "P-101", 3, 1600, ["--types", file + ".schema.json"]);
    await arrived;
    // One publishing interval more for a stray notification to show.
    await new Promise((r) => setTimeout(r, 200));
    assert.strictEqual(told, 0);
    await item.terminate();
    await speedItem.item.terminate();
  });

  await t.test("an absolute deadband drops the changes within it", async () => {
    const filter = new DataChangeFilter({ trigger: DataChangeTrigger.StatusValue,
                                          deadbandType: DeadbandType.Absolute, deadbandValue: 10 });
    const { item } = await monitor(subscription, "ns=1;s=Intake/V-111/3", { filter });
    const seen = [];
    item.on("changed", (dv) => seen.push(dv.value.value));
    const last = nextValue(item, (dv) => dv.value.value === 70);
    for (const v of [45, 49, 55, 70]) kelvoSet(file, "V-111", 3, v);
    await last;
    assert.deepStrictEqual(seen, [55, 70]);
    await item.terminate();
  });

  await t.test("a queue keeps the last values of its size, the oldest dropped", async () => {
    // A slow subscription: the writes pile up in the item's queue meanwhile.
    const slow = await subscribe(t, session, 2000);
    const { item } = await monitor(slow, "ns=1;s=Intake/V-111/3", { samplingInterval: 0, queueSize: 2 });
    const seen = [];
    item.on("changed", (dv) => seen.push([dv.value.value, dv.statusCode.hasOverflowBit]));
    const last = nextValue(item, (dv) => dv.value.value === 104);
    for (const v of [100, 101, 102, 103, 104]) kelvoSet(file, "V-111", 3, v);
    await last;
    assert.deepStrictEqual(seen, [[103, true], [104, false]]);
    await item.terminate();
  });

  await t.test("a sampling interval folds the writes within it into the last", async () => {
    const { item } = await monitor(subscription, "ns=1;s=Store%2F2/a%2Fb%23c/3", { samplingInterval: 1000 });
    const seen = [];
    item.on("changed", (dv) => seen.push(dv.value.value));
    const last = nextValue(item, (dv) => dv.value.value === 4);
    for (const v of [1, 2, 3, 4]) kelvoSet(file, "#211", 3, v);
    await last;
    // The first write goes out at once, the others fold into the window's end.
    assert.deepStrictEqual(seen, [1, 4]);
    await item.terminate();
  });
});

// A record held by a writer that does not go on (a process stopped inside
// its write): the feed meets it once, its items turn UncertainLastUsableValue
// and writes to it are refused at once, while the other records' changes go
// out at their pace; once the writer is gone its items are Good again.
const holder = process.env.KELVO_FEED_CHILD;
test("a held record delays only itself", { skip: !holder && "no KELVO_FEED_CHILD" }, async (t) => {
  const dir = tempDir(t);
  const { file } = makeDatabase(dir, doc, schema);
  const types = ["--types", file + ".schema.json"];
  const server = await startServer(t, file, ["--allow-set"]);
  const { session } = await connect(t, server);
  const subscription = await subscribe(t, session);
  const speed = await monitor(subscription, fieldId("Intake/P-102", "speed", 3));
  const mode = fieldId("Intake/P-101", "mode", 4);
  const held = await monitor(subscription, mode);
  assert.strictEqual(held.first.statusCode.name, "Good");

  // P-101 is record 1 of group 1, beside P-102 in its block.
  const child = spawn(holder, ["hold", file, String((1 << 16) | 1)], { stdio: ["pipe", "pipe", "inherit"] });
  t.after(() => child.kill("SIGKILL"));
  await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => { out += d; if (out.includes("held\n")) resolve(); });
    child.once("exit", () => reject(new Error(`the holder ended: ${out}`)));
  });
  const uncertain = nextValue(held.item, (dv) => dv.statusCode.name === "UncertainLastUsableValue");
  const first = nextValue(speed.item, (dv) => dv.value.value === 1000);
  kelvoSet(file, "P-102", 3, 1000, types);
  await first;
  assert.strictEqual((await uncertain).value.value, 2, "the last value it had");

  // A feed that asked the held record again would take a second a write.
  const took = [];
  for (let v = 1001; v <= 1005; v++) {
    const start = Date.now();
    const arrived = nextValue(speed.item, (dv) => dv.value.value === v);
    kelvoSet(file, "P-102", 3, v, types);
    await arrived;
    took.push(Date.now() - start);
  }
  took.sort((a, b) => a - b);
  assert.ok(took[2] < 500, `writes beside a held record took ${took.join(", ")} ms`);
  const start = Date.now();
  const [status] = await session.write([{ nodeId: mode, attributeId: AttributeIds.Value,
                                          value: { value: { dataType: DataType.UInt16, value: 3 } } }]);
  assert.strictEqual(status.name, "BadResourceUnavailable");
  assert.ok(Date.now() - start < 500, "refused at once");

  // It ends holding the record, which the library lets go on its behalf.
  const good = nextValue(held.item, (dv) => dv.statusCode.name === "Good");
  child.stdin.end();
  assert.strictEqual((await good).value.value, 2);
});
