"use strict";
// Log lines on stderr. A kind of fault that clients can repeat at will
// (refused writes) is told a few times a minute and the rest counted.
const LIMIT = 5, WINDOW_MS = 60000;

function make(quiet) {
  const windows = new Map();
  const line = (text) => process.stderr.write(`kelvo opcua: ${text}\n`);
  return {
    info: (text) => { if (!quiet) line(text); },
    warn: (text) => line(text),
    limited(key, text) {
      const now = Date.now();
      let w = windows.get(key);
      if (!w || now - w.start > WINDOW_MS) {
        if (w && w.dropped > 0) line(`(${w.dropped} more like that in the last minute)`);
        w = { start: now, told: 0, dropped: 0 };
        windows.set(key, w);
      }
      if (w.told < LIMIT) {
        w.told++;
        line(text);
      } else {
        w.dropped++;
      }
    },
  };
}

module.exports = { make };
