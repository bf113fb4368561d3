"use strict";
// The server's command line, as `kelvo opcua` passes it on.
const { parseArgs } = require("util");

const usage = "usage: kelvo opcua FILE [--port 4840] [--host 127.0.0.1] " +
  "[--allow-set | --allow-set-group G ...] [--users F] [--schema F] [--pki DIR] " +
  "[--accept-new-clients] [--quiet]";

function parse(argv) {
  const { values, positionals } = parseArgs({
    args: argv,
    allowPositionals: true,
    strict: true,
    options: {
      port: { type: "string", default: "4840" },
      host: { type: "string", default: "127.0.0.1" },
      "allow-set": { type: "boolean", default: false },
      "allow-set-group": { type: "string", multiple: true, default: [] },
      users: { type: "string" },
      schema: { type: "string" },
      types: { type: "string" },
      pki: { type: "string" },
      "accept-new-clients": { type: "boolean", default: false },
      quiet: { type: "boolean", default: false },
    },
  });
  if (positionals.length !== 1) throw new Error(usage);
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error(`--port ${values.port}: 1 to 65535`);
  if (values["allow-set"] && values["allow-set-group"].length > 0) {
    throw new Error("--allow-set and --allow-set-group exclude each other");
  }
  return {
    file: positionals[0],
    port,
    host: values.host,
    allowSet: values["allow-set"] || values["allow-set-group"].length > 0,
    allowSetGroups: values["allow-set-group"],
    users: values.users,
    schema: values.schema || values.types || "",
    pki: values.pki,
    acceptNewClients: values["accept-new-clients"],
    quiet: values.quiet,
  };
}

module.exports = { parse, usage };
