"use strict";
// The address space and its values as a client browses and reads them.
const test = require("node:test");
const assert = require("node:assert");
const { AttributeIds, BrowseDirection, DataType, StatusCodes, NodeClass } =
  require("node-opcua");
const { tempDir, makeDatabase, startServer, connect } = require("./support");
const { doc, schema, fieldId } = require("./fixture");

async function browseNames(session, nodeId) {
  const result = await session.browse({ nodeId, browseDirection: BrowseDirection.Forward,
                                        resultMask: 63, includeSubtypes: true,
                                        referenceTypeId: "HierarchicalReferences" });
  assert.strictEqual(result.statusCode, StatusCodes.Good);
  return result.references.map((r) => ({ name: r.browseName.name, id: r.nodeId.toString(),
                                          cls: r.nodeClass }));
}

test("browse and read", async (t) => {
  const dir = tempDir(t);
  const { file, name } = makeDatabase(dir, doc, schema);
  const server = await startServer(t, file);
  const { session } = await connect(t, server);

  await t.test("the tree runs Objects/Kelvo/<database>/<group>/<record>/<field>", async () => {
    const top = await browseNames(session, "i=85");
    assert.deepStrictEqual(top.find((r) => r.name === "Kelvo").id, "ns=1;s=#Kelvo");
    const dbs = await browseNames(session, "ns=1;s=#Kelvo");
    assert.deepStrictEqual(dbs.map((r) => [r.name, r.id]), [[name, "ns=1;s=#Database"]]);
    const groups = await browseNames(session, dbs[0].id);
    assert.deepStrictEqual(groups.map((r) => [r.name, r.id]),
                           [["Intake", "ns=1;s=Intake"], ["Store/2", "ns=1;s=Store%2F2"]]);
    const records = await browseNames(session, "ns=1;s=Intake");
    assert.deepStrictEqual(records.map((r) => [r.name, r.id, r.cls]), [
      ["P-101", "ns=1;s=Intake/P-101", NodeClass.Object],
      ["P-102", "ns=1;s=Intake/P-102", NodeClass.Object],
      ["V-111", "ns=1;s=Intake/V-111", NodeClass.Object]]);
    const fields = await browseNames(session, "ns=1;s=Intake/P-101");
    const expected = ["ID", "speed", "mode", "5", "Class", "quality", "8"];
    assert.deepStrictEqual(fields.map((r) => r.name).sort(), expected.sort());
    const escaped = await browseNames(session, "ns=1;s=Store%2F2");
    assert.deepStrictEqual(escaped.map((r) => [r.name, r.id]), [["a/b#c", "ns=1;s=Store%2F2/a%2Fb%23c"]]);
  });

  await t.test("values come with their data type, status and timestamps", async () => {
    const cases = [
      // node, data type, value
      [fieldId("Intake/P-101", "speed", 3), DataType.Float, 1452],
      [fieldId("Intake/P-101", "mode", 4), DataType.UInt16, 2],
      ["ns=1;s=Intake/P-101/5", DataType.Int64, [0, 0]],
      ["ns=1;s=Intake/P-101/#ID", DataType.UInt32, 101],
      ["ns=1;s=Intake/P-101/#Class", DataType.String, "main"],
      ["ns=1;s=Intake/V-111/3", DataType.Int32, 40],
      ["ns=1;s=Store%2F2/a%2Fb%23c/3", DataType.Int32, -5],
    ];
    const values = await session.read(cases.map(([nodeId]) => ({ nodeId, attributeId: AttributeIds.Value })));
    const before = Date.now();
    cases.forEach(([nodeId, dataType, value], i) => {
      const dv = values[i];
      assert.strictEqual(dv.statusCode.name, "Good", nodeId);
      assert.strictEqual(dv.value.dataType, dataType, nodeId);
      assert.deepStrictEqual(dv.value.value, value, nodeId);
      // Never written: the source timestamp is the file's save time.
      assert.ok(dv.sourceTimestamp instanceof Date && dv.sourceTimestamp.getTime() <= before, nodeId);
      assert.ok(dv.serverTimestamp instanceof Date && Math.abs(dv.serverTimestamp - before) < 60000, nodeId);
    });
  });

  await t.test("a quality field sets the status of its record's other fields", async () => {
    const [speed, quality] = await session.read([
      { nodeId: fieldId("Intake/P-102", "speed", 3), attributeId: AttributeIds.Value },
      { nodeId: fieldId("Intake/P-102", "quality", 7), attributeId: AttributeIds.Value }]);
    assert.strictEqual(speed.statusCode.name, "Uncertain");
    assert.strictEqual(quality.statusCode.name, "Good");
  });

  await t.test("units, bounds and descriptions come from the schema", async () => {
    const speed = fieldId("Intake/P-101", "speed", 3);
    const description = await session.read({ nodeId: speed, attributeId: AttributeIds.Description });
    assert.strictEqual(description.value.value.text, "shaft speed");
    const [eu, range] = await session.read([
      { nodeId: `${speed}-EngineeringUnits`, attributeId: AttributeIds.Value },
      { nodeId: `${speed}-EURange`, attributeId: AttributeIds.Value }]);
    assert.strictEqual(eu.value.value.displayName.text, "rpm");
    assert.deepStrictEqual([range.value.value.low, range.value.value.high], [0, 3000]);
  });

  await t.test("HistoryRead answers that records keep no history yet", async () => {
    const result = await session.readHistoryValue(fieldId("Intake/P-101", "speed", 3),
                                                  new Date(Date.now() - 60000), new Date());
    assert.strictEqual(result.statusCode.name, "BadHistoryOperationUnsupported");
  });

  await t.test("nodes that are not there read as unknown", async () => {
    const values = await session.read(["ns=1;s=Intake/P-999/3", "ns=1;s=Intake/P-101/99", "ns=1;s=Nope"]
      .map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
    for (const dv of values) assert.strictEqual(dv.statusCode.name, "BadNodeIdUnknown");
  });
});
