"use strict";
// The address space of one database: Objects/Kelvo/<database>/<group>/
// <record>/<field>, with browse names from the schema's field names (the
// number without one), data types from the kinds, EngineeringUnits and
// EURange for numeric fields with a unit or bounds, descriptions, and each
// record's ID and class as properties (names.js gives the node ids). The
// values are live.js's.
const { DataType, AccessLevelFlag, makeEUInformation, standardUnits } = require("node-opcua");
const names = require("./names");
const kinds = require("./kinds");
const history = require("./history");
const { FIELD } = require("./sampling");

const ID_FIELD = 1, NAME_FIELD = 2, CLASS_FIELD = 6;

// A unit as EUInformation: node-opcua's standard unit of that symbol when
// there is one (with its UNECE code), else the text alone.
function engineeringUnits(unit) {
  for (const key of Object.keys(standardUnits)) {
    const eu = standardUnits[key];
    if (eu.displayName && eu.displayName.text === unit) return eu;
  }
  return makeEUInformation(unit, unit, unit);
}

// The records of a database as node-opcua nodes. `live` binds each
// variable's reads; `writable(groupName, field)` tells whether writes
// may reach it at all (who may write is the write hook's to decide).
function build(namespace, parent, db, catalog, { writable, live, log }) {
  const database = namespace.addFolder(parent, {
    browseName: db.name || "database",
    nodeId: "s=#Database",
  });
  const records = [];
  const seenGroups = new Set();
  for (const group of catalog.groups) {
    const groupId = names.escape(group.name);
    if (seenGroups.has(groupId)) {
      log.warn(`group ${JSON.stringify(group.name)} is named like an earlier one: its records are not served`);
      continue;
    }
    seenGroups.add(groupId);
    const folder = namespace.addFolder(database, { browseName: group.name, nodeId: "s=" + groupId });
    const seen = new Set();
    for (let i = group.first; i < group.first + group.count; ++i) {
      const typeNumber = catalog.records.types[i];
      if (typeNumber === 0) continue;
      const type = catalog.types[typeNumber - 1];
      const name = catalog.records.names[i];
      const id = catalog.records.ids[i];
      const handle = ((i - group.first + 1) << 16 | group.number) >>> 0;
      const segment = names.recordSegment(name, id, handle);
      if (seen.has(segment)) {
        log.warn(`record ${JSON.stringify(segment)} of group ${JSON.stringify(group.name)} is there twice: the first is served`);
        continue;
      }
      seen.add(segment);
      const path = groupId + "/" + segment;
      const object = namespace.addObject({
        componentOf: folder,
        browseName: name || segment,
        nodeId: "s=" + path,
      });
      const rec = { index: i, type, path, group: group.name, fields: [], idProperty: null, classProperty: null };
      const body = catalog.records.bodies[i];
      type.fields.forEach((field, slot) => {
        if (field.id === NAME_FIELD) return;  // the record's browse name
        if (field.offset + field.size > body) return;  // an older record, made shorter
        if (field.id === ID_FIELD || field.id === CLASS_FIELD) {
          const property = namespace.addVariable({
            propertyOf: object,
            browseName: field.id === ID_FIELD ? "ID" : "Class",
            nodeId: "s=" + path + (field.id === ID_FIELD ? "/#ID" : "/#Class"),
            dataType: kinds.dataTypeOf(field.kind),
            accessLevel: AccessLevelFlag.CurrentRead,
            userAccessLevel: AccessLevelFlag.CurrentRead,
            minimumSamplingInterval: 0,
          });
          property[FIELD] = { rec, slot, field };
          live.bind(property, rec);
          rec.fields.push({ slot, field, variable: property, dataType: kinds.dataTypeOf(field.kind), writable: false });
          return;
        }
        const dataType = kinds.dataTypeOf(field.kind);
        const canWrite = writable(group.name, field);
        const access = AccessLevelFlag.CurrentRead | (canWrite ? AccessLevelFlag.CurrentWrite : 0);
        const options = {
          componentOf: object,
          browseName: field.name || String(field.id),
          nodeId: "s=" + path + "/" + names.fieldSegment(field),
          dataType,
          description: field.description || undefined,
          accessLevel: access,
          userAccessLevel: access,
          minimumSamplingInterval: 0,
        };
        let variable;
        const bounded = field.min !== undefined || field.max !== undefined;
        if (kinds.isNumeric(field.kind) && (field.unit || bounded)) {
          const [low, high] = kinds.rangeOf[field.kind];
          options.engineeringUnitsRange = {
            low: field.min !== undefined ? field.min : low,
            high: field.max !== undefined ? field.max : high,
          };
          if (field.unit) options.engineeringUnits = engineeringUnits(field.unit);
          variable = namespace.addAnalogDataItem(options);
        } else {
          variable = namespace.addVariable(options);
        }
        variable[FIELD] = { rec, slot, field };
        live.bind(variable, rec);
        history.attach(variable, field, rec);
        rec.fields.push({ slot, field, variable, dataType, writable: canWrite });
      });
      records.push(rec);
    }
  }
  return { database, records };
}

module.exports = { build, DataType };
