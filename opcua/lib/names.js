"use strict";
// Node ids and browse names. Every node of a database has a string id in
// namespace 1 made of its path, so that ids survive restarts and re-saves:
//
//   ns=1;s=#Kelvo, ns=1;s=#Database  the folders above the groups
//   ns=1;s=<group>                   a group's folder
//   ns=1;s=<group>/<record>          a record's object
//   ns=1;s=<group>/<record>/<field>  a field's variable
//   ns=1;s=<group>/<record>/#ID      the record's ID property (#Class: class)
//
// <record> is the record's name, or #<ID> for a record without one, or
// @<handle> (0x00010001) for a record with neither; <field> is the field's
// name in the schema, or its number. In names, '%', '/', '#', '@' and the
// control characters are written %XX (two upper-case hex digits), so that
// '/' always separates and '#', '@' always mark the forms above.

function escape(name) {
  return name.replace(/[%/#@\u0000-\u001f\u007f]/g,
    (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0"));
}

function recordSegment(name, id, handle) {
  if (name) return escape(name);
  if (id) return "#" + id;
  return "@0x" + handle.toString(16).padStart(8, "0");
}

function fieldSegment(field) {
  return field.name ? escape(field.name) : String(field.id);
}

module.exports = { escape, recordSegment, fieldSegment };
