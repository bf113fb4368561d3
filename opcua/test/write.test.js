"use strict";
// Writes: allowed ones reach the record as one write (one version step) and
// every other process sees them; refused ones answer why and change nothing.
const test = require("node:test");
const assert = require("node:assert");
const { execFileSync } = require("child_process");
const { AttributeIds, DataType, StatusCodes, Variant, VariantArrayType } = require("node-opcua");
const { tool, tempDir, makeDatabase, startServer, connect } = require("./support");
const { doc, schema, fieldId } = require("./fixture");

const speed = fieldId("Intake/P-101", "speed", 3);
const mode = fieldId("Intake/P-101", "mode", 4);

function value(dataType, v, arrayType = VariantArrayType.Scalar) {
  return { value: new Variant({ dataType, arrayType, value: v }) };
}

function kelvoGet(file, record, field) {
  return JSON.parse(execFileSync(tool, ["get", file, record, String(field), "--json",
                                        "--types", file + ".schema.json"]).toString());
}

async function write(session, list) {
  const results = await session.write(list.map(([nodeId, v]) => ({ nodeId, attributeId: AttributeIds.Value, value: v })));
  return results.map((s) => s.name);
}

test("writes", async (t) => {
  const dir = tempDir(t);
  const { file } = makeDatabase(dir, doc, schema);
  const server = await startServer(t, file, ["--allow-set-group", "Intake"]);
  const { session } = await connect(t, server);

  await t.test("the fields of one record in a request are one write", async () => {
    const before = kelvoGet(file, "P-101", 3).version;
    // -5 as an Int64 is the words [high, low] = [0xffffffff, 0xfffffffb].
    assert.deepStrictEqual(await write(session, [[speed, value(DataType.Float, 1200.5)],
                                                 [mode, value(DataType.UInt16, 7)],
                                                 ["ns=1;s=Intake/P-101/5", value(DataType.Int64, [0xffffffff, 0xfffffffb])]]),
                           ["Good", "Good", "Good"]);
    const after = kelvoGet(file, "P-101", 3);
    assert.strictEqual(after.value, 1200.5);
    assert.strictEqual(kelvoGet(file, "P-101", 4).value, 7);
    assert.strictEqual(kelvoGet(file, "P-101", 5).value, -5);
    assert.strictEqual(after.version, before + 1);
    const [read] = await session.read([{ nodeId: speed, attributeId: AttributeIds.Value }]);
    assert.strictEqual(read.value.value, 1200.5);
    const [counter] = await session.read([{ nodeId: "ns=1;s=Intake/P-101/5", attributeId: AttributeIds.Value }]);
    assert.deepStrictEqual(counter.value.value, [0xffffffff, 0xfffffffb]);
  });

  await t.test("refusals say why and change nothing", async () => {
    const cases = [
      // what, node, value, status
      ["a value of another data type", mode, value(DataType.Int32, 7), "BadTypeMismatch"],
      ["an array", mode, value(DataType.UInt16, [1, 2], VariantArrayType.Array), "BadTypeMismatch"],
      ["a value past the schema's bounds", speed, value(DataType.Float, 3000.5), "BadOutOfRange"],
      ["a text longer than its field", "ns=1;s=Intake/P-101/8", value(DataType.String, "12345678"), "BadOutOfRange"],
      ["a group that takes no writes", "ns=1;s=Store%2F2/a%2Fb%23c/3", value(DataType.Int32, 1), "BadUserAccessDenied"],
      ["the record's ID", "ns=1;s=Intake/P-101/#ID", value(DataType.UInt32, 5), "BadUserAccessDenied"],
      ["the record's class", "ns=1;s=Intake/P-101/#Class", value(DataType.String, "x"), "BadUserAccessDenied"],
      ["a timestamp of the client's", mode, { ...value(DataType.UInt16, 3), sourceTimestamp: new Date() }, "BadWriteNotSupported"],
      ["a node that is not there", "ns=1;s=Intake/P-101/77", value(DataType.UInt16, 3), "BadNodeIdUnknown"],
    ];
    const records = [["P-101", 3], ["P-101", 4], ["P-101", 8], ["#211", 3]];
    const before = records.map(([r, f]) => kelvoGet(file, r, f));
    const got = await write(session, cases.map(([, nodeId, v]) => [nodeId, v]));
    cases.forEach(([what, , , status], i) => assert.strictEqual(got[i], status, what));
    assert.deepStrictEqual(records.map(([r, f]) => kelvoGet(file, r, f)), before);
  });

  await t.test("a refused value leaves the record's other values in the request written", async () => {
    const got = await write(session, [[mode, value(DataType.UInt16, 9)], [mode, value(DataType.Int64, [0, 1])]]);
    assert.deepStrictEqual(got, ["Good", "BadTypeMismatch"]);
    assert.strictEqual(kelvoGet(file, "P-101", 4).value, 9);
  });
});

test("a server without --allow-set takes no writes", async (t) => {
  const dir = tempDir(t);
  const { file } = makeDatabase(dir, doc, schema);
  const server = await startServer(t, file);
  const { session } = await connect(t, server);
  assert.deepStrictEqual(await write(session, [[mode, value(DataType.UInt16, 1)]]), ["BadUserAccessDenied"]);
  const [access] = await session.read([{ nodeId: mode, attributeId: AttributeIds.AccessLevel }]);
  assert.strictEqual(access.value.value & 2, 0, "AccessLevel says CurrentWrite is not there");
});
