"use strict";
// What the tests share: a database made with `kelvo load`, a server started
// through `kelvo opcua` on a free loopback port, node-opcua-client sessions,
// and `kelvo set` from another process. Every wait is bounded.
const { spawn, execFileSync } = require("child_process");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");
const { OPCUAClient, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy } = require("node-opcua");

const tool = process.env.KELVO_TOOL;

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kelvo-opcua-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

let unique = 0;
// A database from `doc` (kelvo load's JSON) under a name of its own, and
// its schema beside it when `schema` is given.
function makeDatabase(dir, doc, schema) {
  const file = path.join(dir, "plant.kelvo");
  const json = path.join(dir, "plant.json");
  const name = `T${process.pid}x${++unique}x${Date.now() % 100000}`.slice(0, 32);
  fs.writeFileSync(json, JSON.stringify({ ...doc, database: name }));
  execFileSync(tool, ["load", json, file, "--quiet"], { stdio: ["ignore", "inherit", "inherit"] });
  if (schema) fs.writeFileSync(file + ".schema.json", JSON.stringify(schema));
  return { file, name };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

// Starts `kelvo opcua FILE ...args` and waits (at most 30 s) for its
// "serving" line; the server is stopped when the test ends. A free port can
// be taken by another program between the look and the listen: then again
// on another.
async function startServer(t, file, args = [], dir) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await startOnce(t, file, args, dir, await freePort());
    } catch (e) {
      if (attempt === 5 || !/EADDRINUSE/.test(e.message)) throw e;
    }
  }
}

async function startOnce(t, file, args, dir, port) {
  const pki = path.join(dir || path.dirname(file), "pki");
  const child = spawn(tool, ["opcua", file, "--port", String(port), "--pki", pki, ...args],
                      { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  const serving = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "serving" line in 30 s:\n${stderr}`)), 30000);
    child.stderr.on("data", (chunk) => {
      stderr += chunk;
      if (/kelvo opcua: serving/.test(stderr)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the server exited (${code ?? signal}) before serving:\n${stderr}`));
    });
  });
  const server = {
    child, port, pki, dir: dir || path.dirname(file),
    url: `opc.tcp://127.0.0.1:${port}`,
    stderr: () => stderr,
    alive: () => child.exitCode === null && child.signalCode === null,
    async stop() {
      if (!server.alive()) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
  t.after(() => server.stop());
  await serving;
  return server;
}

// A connected session; closed when the test ends.
// The client keeps its certificate in the test's directory.
async function connect(t, server, { mode = MessageSecurityMode.None, policy = SecurityPolicy.None,
                                    user } = {}) {
  const clientCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(server.dir, "client-pki"), automaticallyAcceptUnknownCertificate: true,
  });
  const client = OPCUAClient.create({
    endpointMustExist: false,
    securityMode: mode,
    securityPolicy: policy,
    connectionStrategy: { maxRetry: 2, initialDelay: 100, maxDelay: 500 },
    requestedSessionTimeout: 60000,
    clientCertificateManager,
  });
  await client.connect(server.url);
  let session;
  try {
    session = await client.createSession(user ? { type: 1, userName: user.name, password: user.password } : undefined);
  } catch (e) {
    await client.disconnect();
    throw e;
  }
  t.after(async () => {
    try { await session.close(); } catch { /* already gone */ }
    await client.disconnect();
  });
  return { client, session };
}

function kelvoSet(file, record, field, value, extra = []) {
  return execFileSync(tool, ["set", file, record, String(field), String(value), "--quiet", ...extra],
                      { stdio: ["ignore", "pipe", "pipe"] }).toString();
}

// Resolves with the first value `until` accepts among the notifications of
// `item`, or rejects after `ms`.
function nextValue(item, until, ms = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      item.removeListener("changed", onChange);
      reject(new Error(`no matching notification in ${ms} ms`));
    }, ms);
    function onChange(dataValue) {
      if (!until(dataValue)) return;
      clearTimeout(timer);
      item.removeListener("changed", onChange);
      resolve(dataValue);
    }
    item.on("changed", onChange);
  });
}

module.exports = { tool, tempDir, makeDatabase, startServer, connect, kelvoSet, nextValue, freePort };
