"use strict";
// kelvo opcua: the records of a loaded Kelvo database as an OPC UA server.
// Started by `kelvo opcua FILE ...` (options.js lists the options).
const fs = require("fs");
const path = require("path");
const {
  OPCUAServer, OPCUACertificateManager, MessageSecurityMode, SecurityPolicy,
  RegisterServerMethod, nodesets,
} = require("node-opcua");
const options = require("./options");
const security = require("./security");
const sampling = require("./sampling");
const space = require("./space");
const writes = require("./writes");
const { Live } = require("./live");
const logs = require("./log");

const addon = require(process.env.KELVO_OPCUA_ADDON || path.join(__dirname, "..", "kelvo_opcua.node"));

// How often the file is checked for a new save.
const RESAVE_CHECK_MS = 1000;

function shapeOf(catalog) {
  return JSON.stringify({
    types: catalog.types, groups: catalog.groups,
    records: Object.fromEntries(Object.entries(catalog.records).map(([k, v]) => [k, Array.from(v)])),
  });
}

async function main() {
  let opts;
  try {
    opts = options.parse(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`kelvo opcua: ${e.message}\n`);
    return 2;
  }
  const log = logs.make(opts.quiet);
  const loopback = security.isLoopback(opts.host);
  let users = null, pki;
  try {
    if (opts.users) users = security.loadUsers(opts.users);
    if (!loopback && !users) {
      throw new Error(`--host ${opts.host} is not loopback: it needs --users (and serves signed or encrypted channels only)`);
    }
    pki = security.preparePki(opts.pki);
  } catch (e) {
    log.warn(e.message);
    return 2;
  }

  // The database and what it holds.
  let db, catalog;
  try {
    db = new addon.Database(opts.file, opts.schema);
    catalog = db.catalog();
  } catch (e) {
    log.warn(e.message);
    return 1;
  }
  if (db.schemaFile) log.info(`schema: ${db.schemaFile}`);
  for (const w of catalog.warnings) log.warn(w);
  const savedAt = () => {
    try { return fs.statSync(opts.file).mtime; } catch { return new Date(0); }
  };

  sampling.install();
  const certificateManager = new OPCUACertificateManager({
    rootFolder: pki,
    automaticallyAcceptUnknownCertificate: opts.acceptNewClients,
  });
  await certificateManager.initialize();

  const secured = [MessageSecurityMode.Sign, MessageSecurityMode.SignAndEncrypt];
  const policies = [SecurityPolicy.Basic256Sha256, SecurityPolicy.Aes128_Sha256_RsaOaep,
                    SecurityPolicy.Aes256_Sha256_RsaPss];
  const server = new OPCUAServer({
    port: opts.port,
    host: opts.host,
    hostname: loopback ? opts.host : undefined,
    nodeset_filename: [nodesets.standard],
    serverCertificateManager: certificateManager,
    securityModes: loopback ? [MessageSecurityMode.None, ...secured] : secured,
    securityPolicies: loopback ? [SecurityPolicy.None, ...policies] : policies,
    allowAnonymous: !users,
    userManager: users ? { isValidUser: (name, password) => security.checkPassword(users, name, password) }
                       : undefined,
    registerServerMethod: RegisterServerMethod.HIDDEN,
    buildInfo: { productName: "kelvo opcua", manufacturerName: "Kelvo", softwareVersion: "0.1.0" },
    serverCapabilities: {
      maxSessions: 32,
      maxSubscriptionsPerSession: 20,
      maxMonitoredItems: 200000,
      maxMonitoredItemsPerSubscription: 100000,
      minSupportedSampleRate: 0,
      operationLimits: { maxNodesPerRead: 10000, maxNodesPerWrite: 10000, maxNodesPerBrowse: 10000,
                         maxMonitoredItemsPerCall: 10000, maxNodesPerHistoryReadData: 1000 },
    },
  });
  await server.initialize();

  const addressSpace = server.engine.addressSpace;
  const namespace = addressSpace.getOwnNamespace();
  const kelvoFolder = namespace.addFolder(addressSpace.rootFolder.objects, {
    browseName: "Kelvo", nodeId: "s=#Kelvo",
  });
  const writable = (group, field) => opts.allowSet && field.id !== 1 && field.id !== 2 && field.id !== 6 &&
    (opts.allowSetGroups.length === 0 || opts.allowSetGroups.includes(group));
  const mayWrite = (context, group) => {
    if (!users) return true;
    const token = context && context.session && context.session.userIdentityToken;
    const user = token && token.userName ? users.get(token.userName) : null;
    if (!user) return false;
    return user.write === true || (Array.isArray(user.write) && user.write.includes(group));
  };

  let live, built;
  const watch = () => db.watch((changed, held) => {
    try {
      live.onChanges(changed, held);
    } catch (e) {
      log.limited("feed", `change feed: ${e.stack || e.message}`);
    }
  });
  const serve = () => {
    live = new Live(db, savedAt());
    built = space.build(namespace, kelvoFolder, db, catalog, { writable, live, log });
    live.add(built.records);
    watch();
  };
  serve();

  // A file saved anew is noticed: writes stop at once, and the new file is
  // served (in place when it has the same records, else as a new tree).
  let stale = false;
  const isCurrent = () => {
    if (!stale && !db.isCurrent()) stale = true;
    return !stale;
  };
  const reopen = () => {
    let next, nextCatalog;
    try {
      next = new addon.Database(opts.file, opts.schema);
      nextCatalog = next.catalog();
    } catch (e) {
      log.limited("reopen", `the file was saved anew but cannot be opened yet: ${e.message}`);
      return;
    }
    const old = db;
    if (shapeOf(nextCatalog) === shapeOf(catalog)) {
      db = next;
      live.db = next;
      live.savedAt = savedAt();
      for (const rec of built.records) live.refresh(rec);
      watch();
      log.info("the file was saved anew: serving its records");
    } else {
      addressSpace.deleteNode(built.database);
      db = next;
      catalog = nextCatalog;
      serve();
      log.info("the file was saved anew with other records: serving its tree");
    }
    old.close();
    stale = false;
  };
  const watcher = setInterval(() => {
    try {
      if (!isCurrent()) reopen();
    } catch (e) {
      log.limited("reopen", `reopening: ${e.stack || e.message}`);
    }
  }, RESAVE_CHECK_MS);
  watcher.unref();

  const stats = { writes: 0, writesRefused: 0 };
  writes.install(server, {
    findNode: (nodeId) => addressSpace.findNode(nodeId),
    db: () => db, live: () => live, mayWrite, isCurrent, log, stats,
  });

  await server.start();
  const fields = built.records.reduce((n, r) => n + r.fields.length, 0);
  const url = server.getEndpointUrl();
  log.info(`serving "${db.name}" (${built.records.length} records, ${fields} values) at ${url}` +
           `${users ? " for the users of " + opts.users : ""}${opts.allowSet ? ", taking writes" : ""}`);

  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    clearInterval(watcher);
    try {
      await server.shutdown(0);
    } catch (e) {
      log.warn(`shutdown: ${e.message}`);
    }
    db.close();
    log.info(`stopped by ${signal}: ${stats.writes} writes taken, ${stats.writesRefused} refused`);
    process.exit(0);
  };
  process.on("SIGINT", () => stop("SIGINT"));
  process.on("SIGTERM", () => stop("SIGTERM"));
  return 0;
}

// A client's request can at worst fail: nothing it sends makes the server exit.
process.on("uncaughtException", (e) => {
  process.stderr.write(`kelvo opcua: internal error (serving on): ${e.stack || e}\n`);
});
process.on("unhandledRejection", (e) => {
  process.stderr.write(`kelvo opcua: internal error (serving on): ${(e && e.stack) || e}\n`);
});

main().then((code) => {
  if (code !== 0) process.exit(code);
}, (e) => {
  process.stderr.write(`kelvo opcua: ${e.stack || e.message}\n`);
  process.exit(1);
});
