"use strict";
// Monitored items of record fields are told of changes, never sampled: the
// change feed sets a field's value when its record's version moves, and
// every item on it is delivered on change, whatever sampling interval the
// client asked for. node-opcua (the version package-lock.json pins) does so
// for items that ask for 0 on a variable whose MinimumSamplingInterval is 0,
// taking the revised interval as the window over which changes are folded
// (one notification per interval at most, the latest value at its end);
// here every item on a field's Value gets that, so that 50,000 items cost
// nothing while their records are not written. Queue sizes, discardOldest
// and the deadband filters are node-opcua's own.
const { MonitoredItem } = require("node-opcua-server");
const { AttributeIds } = require("node-opcua");

const FIELD = Symbol.for("kelvo.field");

function onChange(item) {
  const node = item.node;
  if (node && node[FIELD] && item.itemToMonitor &&
      item.itemToMonitor.attributeId === AttributeIds.Value) {
    item._exceptionBased = true;
  }
}

let installed = false;
function install() {
  if (installed) return;
  installed = true;
  const proto = MonitoredItem.prototype;
  for (const name of ["setNode", "_set_parameters"]) {
    const original = proto[name];
    if (typeof original !== "function") {
      throw new Error(`node-opcua's MonitoredItem has no ${name}: the pinned version is needed`);
    }
    proto[name] = function (...args) {
      const result = original.apply(this, args);
      onChange(this);
      return result;
    };
  }
}

module.exports = { install, FIELD };
