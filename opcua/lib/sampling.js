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
//
// A subscription also learns what it has to send from the items that queue
// a notification, instead of asking each of its items on every publishing
// interval, so that a subscription of 50,000 items costs in proportion to
// the items that changed, and nothing while none does.
const { MonitoredItem, Subscription } = require("node-opcua-server");
const { AttributeIds } = require("node-opcua");

const FIELD = Symbol.for("kelvo.field");
const QUEUED = Symbol("kelvo.queued");  // per subscription: its items with something queued

function queued(item) {
  const subscription = item.$subscription;
  if (!subscription) return;
  subscription._hasUncollectedMonitoredItemNotifications = true;
  (subscription[QUEUED] || (subscription[QUEUED] = new Set())).add(item);
}

function onChange(item) {
  const node = item.node;
  if (node && node[FIELD] && item.itemToMonitor &&
      item.itemToMonitor.attributeId === AttributeIds.Value) {
    item._exceptionBased = true;
  }
}

// The least publishing interval: node-opcua's 50 ms would be most of the
// time a write takes to reach a client; ticks cost little now that they
// look at no item.
const MIN_PUBLISHING_INTERVAL_MS = 10;

// Runs `then(this)` after each call of proto[name].
function after(proto, name, then) {
  const original = proto[name];
  if (typeof original !== "function") {
    throw new Error(`node-opcua's MonitoredItem has no ${name}: the pinned version is needed`);
  }
  proto[name] = function (...args) {
    const result = original.apply(this, args);
    then(this);
    return result;
  };
}

let installed = false;
function install() {
  if (installed) return;
  installed = true;
  Subscription.minimumPublishingInterval = MIN_PUBLISHING_INTERVAL_MS;
  const proto = MonitoredItem.prototype;
  for (const name of ["setNode", "_set_parameters"]) after(proto, name, onChange);
  for (const name of ["_enqueue_notification", "setMonitoringMode"]) after(proto, name, queued);
  const harvest = Subscription.prototype._harvestMonitoredItems;
  if (typeof harvest !== "function") {
    throw new Error("node-opcua's Subscription has no _harvestMonitoredItems: the pinned version is needed");
  }
  Subscription.prototype._harvestMonitoredItems = function () {
    const items = this[QUEUED];
    this[QUEUED] = new Set();
    if (items) {
      for (const item of items) {
        if (this.monitoredItems.get(item.monitoredItemId) !== item) continue;  // deleted meanwhile
        for (const chunk of item.extractMonitoredItemNotifications()) {
          this._addNotificationMessage(chunk, item.monitoredItemId);
        }
        // Kept by an item that does not report now (sampling mode).
        if (item.queue.length > 0) this[QUEUED].add(item);
      }
    }
    this._hasUncollectedMonitoredItemNotifications = false;
  };
  const flag = Object.getOwnPropertyDescriptor(Subscription.prototype, "hasUncollectedMonitoredItemNotifications");
  if (!flag || !flag.get) {
    throw new Error("node-opcua's Subscription has no hasUncollectedMonitoredItemNotifications: the pinned version is needed");
  }
  Object.defineProperty(Subscription.prototype, "hasUncollectedMonitoredItemNotifications", {
    configurable: true,
    get() { return this._hasUncollectedMonitoredItemNotifications; },
  });
}

module.exports = { install, FIELD };
