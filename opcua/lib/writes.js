"use strict";
// Writes. A Write request's values for the fields of one record become one
// Kelvo_WriteFields call (one hold of the record, one version step, one
// change), after the checks: the field takes writes (--allow-set, or its
// group is one of --allow-set-group's; never ID, name or class) and the
// session's user may write it (BadUserAccessDenied), the value is a scalar
// of the field's data type (BadTypeMismatch) and the kind's range and the
// schema's bounds hold it (BadOutOfRange, the codec's rules). Only a value
// with its status Good and no timestamps is taken (BadWriteNotSupported):
// the record's write time is the library's. A refused value changes
// nothing; the others of the same record are still written together. The
// same field twice in a request: the last value is written. Writes to
// other nodes (the server's own) go to node-opcua as they came.
const { AttributeIds, StatusCodes } = require("node-opcua");
const kinds = require("./kinds");
const { FIELD } = require("./sampling");

const byAddon = [StatusCodes.Good, StatusCodes.BadTypeMismatch, StatusCodes.BadOutOfRange,
                 StatusCodes.BadResourceUnavailable];

function install(server, { findNode, db, mayWrite, isCurrent, live, log, stats }) {
  const engine = server.engine;
  const original = engine.write.bind(engine);
  engine.write = async (context, nodesToWrite) => {
    const results = new Array(nodesToWrite.length);
    const others = [];
    const byRecord = new Map();  // rec -> Map(fieldId -> {value, entries: [result index]})
    nodesToWrite.forEach((wv, i) => {
      const node = wv.attributeId === AttributeIds.Value ? findNode(wv.nodeId) : null;
      const target = node && node[FIELD];
      if (!target) {
        others.push(i);
        return;
      }
      const { rec, field } = target;
      const entry = rec.fields.find((f) => f.slot === target.slot);
      if (!entry.writable || !mayWrite(context, rec.group)) {
        results[i] = StatusCodes.BadUserAccessDenied;
        return;
      }
      if (wv.indexRange && !wv.indexRange.isEmpty()) {
        results[i] = StatusCodes.BadWriteNotSupported;
        return;
      }
      const dv = wv.value;
      if (!dv || (dv.statusCode && dv.statusCode.value !== 0) || dv.sourceTimestamp ||
          dv.serverTimestamp) {
        results[i] = StatusCodes.BadWriteNotSupported;
        return;
      }
      const value = kinds.fromVariant(entry.dataType, dv.value);
      if (value === undefined) {
        results[i] = StatusCodes.BadTypeMismatch;
        return;
      }
      if (!byRecord.has(rec)) byRecord.set(rec, new Map());
      const fields = byRecord.get(rec);
      const slot = fields.get(field.id) || { value, entries: [] };
      slot.value = value;
      slot.entries.push(i);
      fields.set(field.id, slot);
    });
    if (byRecord.size > 0 && !isCurrent()) {
      // The file was saved anew: this area is no longer what readers open.
      for (const fields of byRecord.values())
        for (const slot of fields.values()) for (const i of slot.entries) results[i] = StatusCodes.BadResourceUnavailable;
      byRecord.clear();
      log.warn("a write was refused: the database file was saved anew and is being reopened");
    }
    for (const [rec, fields] of byRecord) {
      const ids = [...fields.keys()];
      const outcome = db().write(rec.index, ids, ids.map((id) => fields.get(id).value));
      ids.forEach((id, k) => {
        const [code, message] = outcome[k];
        if (code !== 0) {
          stats.writesRefused++;
          log.limited("write", `write of ${rec.path} field ${id} refused: ${message}`);
        } else {
          stats.writes++;
        }
        for (const i of fields.get(id).entries) results[i] = byAddon[code] || StatusCodes.BadInternalError;
      });
      // Clients read their own write back at once, before the feed's batch.
      live().touch(rec);
    }
    if (others.length > 0) {
      const done = await original(context, others.map((i) => nodesToWrite[i]));
      others.forEach((i, k) => { results[i] = done[k]; });
    }
    return results;
  };
}

module.exports = { install };
