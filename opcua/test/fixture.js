"use strict";
// The plant the tests serve: pumps with a float speed (unit, bounds), a
// u16 mode, an i64 counter, a class, a quality field and a note of up to
// 7 characters; a valve; a record whose name needs escaping in a node id.
// The schema gives kinds by type code and the pumps' fields names.
const doc = {
  types: [
    { name: "Pump", fields: [
      { id: 1, type: 1, size: 4 }, { id: 2, type: 2, size: 16 }, { id: 3, type: 3, size: 4 },
      { id: 4, type: 4, size: 2 }, { id: 5, type: 5, size: 8 }, { id: 6, type: 2, size: 8 },
      { id: 7, type: 7, size: 1 }, { id: 8, type: 8, size: 8 }] },
    { name: "Valve", fields: [
      { id: 1, type: 1, size: 4 }, { id: 2, type: 2, size: 16 }, { id: 3, type: 9, size: 4 }] },
  ],
  groups: [
    { name: "Intake", records: [
      { type: "Pump", name: "P-101", id: 101, fields: { "3": { hex: "0080b544" }, "4": 2, "6": "main" } },
      { type: "Pump", name: "P-102", id: 102, fields: { "4": 1, "7": 1 } },
      { type: "Valve", name: "V-111", id: 111, fields: { "3": 40 } }] },
    { name: "Store/2", records: [
      { type: "Valve", name: "a/b#c", id: 211, fields: { "3": -5 } }] },
  ],
};

const schema = {
  types: { "3": "f32", "4": "u16", "5": "i64", "7": "u8", "8": "text", "9": "i32" },
  fields: { Pump: {
    "3": { name: "speed", unit: "rpm", description: "shaft speed", min: 0, max: 3000 },
    "4": { name: "mode" },
    "7": { name: "quality", quality: true } } },
};

// A field's node id: by its name in the schema, else its number.
function fieldId(record, name, number) {
  return `ns=1;s=${record}/${name || number}`;
}

module.exports = { doc, schema, fieldId };
