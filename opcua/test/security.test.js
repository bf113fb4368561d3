"use strict";
// Who may connect: users with SignAndEncrypt, anonymous refused once there
// are users, write rights per user, and the start-up refusals.
const test = require("node:test");
const assert = require("node:assert");
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");
const { AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, Variant } = require("node-opcua");
const { tool, tempDir, makeDatabase, startServer, connect } = require("./support");
const { doc, schema, fieldId } = require("./fixture");

const mode = fieldId("Intake/P-101", "mode", 4);

function usersFile(dir, users, perm = 0o600) {
  const file = path.join(dir, "users.json");
  fs.writeFileSync(file, JSON.stringify({ users }), { mode: perm });
  fs.chmodSync(file, perm);
  return file;
}

test("users over SignAndEncrypt", async (t) => {
  const dir = tempDir(t);
  const { file } = makeDatabase(dir, doc, schema);
  const users = usersFile(dir, { op: { password: "s3cret", write: ["Intake"] }, viewer: { password: "look" } });
  const server = await startServer(t, file, ["--users", users, "--allow-set", "--accept-new-clients"]);
  const secure = { mode: MessageSecurityMode.SignAndEncrypt, policy: SecurityPolicy.Basic256Sha256 };

  await t.test("a user with the right to write writes", async () => {
    const { session } = await connect(t, server, { ...secure, user: { name: "op", password: "s3cret" } });
    const [status] = await session.write([{ nodeId: mode, attributeId: AttributeIds.Value,
                                            value: { value: new Variant({ dataType: DataType.UInt16, value: 5 }) } }]);
    assert.strictEqual(status.name, "Good");
    const [dv] = await session.read([{ nodeId: mode, attributeId: AttributeIds.Value }]);
    assert.strictEqual(dv.value.value, 5);
  });

  await t.test("a user without it reads but may not write", async () => {
    const { session } = await connect(t, server, { ...secure, user: { name: "viewer", password: "look" } });
    const [status] = await session.write([{ nodeId: mode, attributeId: AttributeIds.Value,
                                            value: { value: new Variant({ dataType: DataType.UInt16, value: 6 }) } }]);
    assert.strictEqual(status.name, "BadUserAccessDenied");
    const [dv] = await session.read([{ nodeId: mode, attributeId: AttributeIds.Value }]);
    assert.strictEqual(dv.value.value, 5);
  });

  await t.test("a wrong password and anonymous clients are refused", async () => {
    for (const user of [{ name: "op", password: "guess" }, { name: "nobody", password: "s3cret" }, undefined]) {
      await assert.rejects(connect(t, server, { ...secure, user }), undefined, JSON.stringify(user));
    }
    assert.ok(server.alive());
  });
});

test("start-up refusals", async (t) => {
  const dir = tempDir(t);
  const { file } = makeDatabase(dir, doc, schema);
  const cases = [
    // what, extra arguments, message
    ["another address without users", ["--host", "0.0.0.0"], /needs --users/],
    ["a users file others may read", ["--users", usersFile(dir, { a: { password: "b" } }, 0o644)], /other users/],
    ["a users file with an unknown key",
     ["--users", (fs.writeFileSync(path.join(dir, "u2.json"), '{"users": {"a": {"pasword": "b"}}}', { mode: 0o600 }), path.join(dir, "u2.json"))],
     /unknown key "pasword"/],
    ["a missing database", [], /cannot be opened/, path.join(dir, "none.kelvo")],
    ["no Node.js", [], /Node.js is not installed/, file, { PATH: "/nonexistent" }],
    ["no server beside the tool", [], /not installed beside this kelvo/, file,
     { ...process.env, KELVO_OPCUA_DIR: path.join(dir, "nothing") }],
  ];
  for (const [what, args, message, target, env] of cases) {
    const r = spawnSync(tool, ["opcua", target || file, "--port", "1", "--pki", path.join(dir, "pki"), ...args],
                        { encoding: "utf8", timeout: 30000, env: env || process.env });
    assert.notStrictEqual(r.status, 0, what);
    assert.match(r.stderr, message, what);
  }
});
