"use strict";
// Live values. Each field variable holds the DataValue of its record as the
// last look at it found it: the value, a StatusCode (the record's quality
// field where the schema names one: 0 Good, 1 Uncertain, else Bad;
// UncertainLastUsableValue while the record stays held by a writer that
// does not go on), the record's write time as the source timestamp (the
// file's save time before the first write) and the server timestamp of
// that look. A look happens when the change feed reports the record and
// when a client reads a field whose record's version moved; only fields
// whose value or status changed tell their monitored items.
const { DataValue, StatusCodes } = require("node-opcua");
const kinds = require("./kinds");

class Live {
  constructor(db, savedAt) {
    this.db = db;
    this.savedAt = savedAt;  // Date: the source timestamp before any write
    this.records = [];       // by catalog index
  }

  // A read of a field looks at its record first when its version moved,
  // then gives what the variable holds, stamped with the time of the read.
  bind(variable, rec) {
    const live = this;
    const readValue = variable.readValue;
    variable.readValue = function (...args) {
      if (live.records[rec.index] === rec) live.touch(rec);
      const dv = this.$dataValue;
      dv.serverTimestamp = new Date();
      dv.serverPicoseconds = 0;
      return readValue.apply(this, args);
    };
  }

  add(records) {
    for (const rec of records) {
      rec.version = -2;  // never looked at
      this.records[rec.index] = rec;
      this.refresh(rec);
    }
  }

  touch(rec) {
    const version = this.db.version(rec.index);
    if (version !== rec.version) this.refresh(rec);
  }

  // The change feed's batch: the records written and those now held.
  onChanges(changed, held) {
    for (const i of changed) {
      const rec = this.records[i];
      if (rec) this.refresh(rec);
    }
    for (const i of held) {
      const rec = this.records[i];
      if (rec) this.markHeld(rec);
    }
  }

  refresh(rec) {
    const r = this.db.read(rec.index);
    if (r === null) return this.markHeld(rec);
    if (r === undefined) return;
    rec.version = r[0];
    const source = r[1] ? new Date(r[1]) : this.savedAt;
    const sourcePs = r[1] ? r[2] : 0;
    const server = new Date();
    let quality = StatusCodes.Good;
    const q = rec.type.quality;
    if (q >= 0) {
      const v = r[3 + q];
      quality = v === 0 || v === 0n ? StatusCodes.Good
        : v === 1 || v === 1n ? StatusCodes.Uncertain : StatusCodes.Bad;
    }
    for (const f of rec.fields) {
      const value = r[3 + f.slot];
      const status = f.slot === q ? StatusCodes.Good : quality;
      const old = f.variable.$dataValue;
      if (f.value !== undefined && kinds.sameValue(f.value, value) && old.statusCode === status) {
        // Same value: a new write time, told to nobody.
        old.sourceTimestamp = source;
        old.sourcePicoseconds = sourcePs;
        old.serverTimestamp = server;
        continue;
      }
      f.value = value;
      f.variable._internal_set_dataValue(new DataValue({
        value: kinds.toVariant(f.dataType, value),
        statusCode: status,
        sourceTimestamp: source,
        sourcePicoseconds: sourcePs,
        serverTimestamp: server,
      }));
    }
  }

  markHeld(rec) {
    if (rec.version === -1) return;
    rec.version = -1;
    const server = new Date();
    for (const f of rec.fields) {
      const old = f.variable.$dataValue;
      f.variable._internal_set_dataValue(new DataValue({
        value: old.value,
        statusCode: StatusCodes.UncertainLastUsableValue,
        sourceTimestamp: old.sourceTimestamp,
        sourcePicoseconds: old.sourcePicoseconds,
        serverTimestamp: server,
      }));
    }
  }
}

module.exports = { Live };
