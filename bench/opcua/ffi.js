"use strict";
// How the server reaches the library: the Node-API addon it uses against
// koffi, both measured in one run on one database. Per call: a record's
// version (the smallest call), one field's bytes, and a snapshot of a
// record with its fields decoded (the addon decodes through the codec;
// the koffi column decodes little-endian numbers in JavaScript, which is
// what the server would have to keep as a second set of rules).
//
//   node ffi.js ADDON LIBKELVO FILE [KOFFI_DIR]
const path = require("path");

function time(label, n, fn) {
  fn(0);  // warm
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; ++i) fn(i);
  const ns = Number(process.hrtime.bigint() - start) / n;
  return { label, ns };
}

const [addonPath, libPath, file, koffiDir] = process.argv.slice(2);
const addon = require(path.resolve(addonPath));
const db = new addon.Database(file, "");
const catalog = db.catalog();
const records = catalog.records.types.length;
const N = 200000;
const rows = [];
rows.push(time("addon: version", N, (i) => db.version(i % records)));
rows.push(time("addon: snapshot + decode", N, (i) => db.read(i % records)));
db.close();

let koffi;
try {
  koffi = require(require.resolve("koffi", { paths: [koffiDir || process.cwd()] }));
} catch {
  console.log("koffi: not installed here (npm install koffi in KOFFI_DIR to compare)");
}
if (koffi) {
  const lib = koffi.load(libPath);
  const Open = lib.func("void* Kelvo_OpenDatabase(const char*)");
  const Close = lib.func("int Kelvo_CloseDatabase(_Inout_ void** db)");
  const Version = lib.func("int Kelvo_GetRecordVersion(void*, uint32_t, _Out_ uint64_t*, _Out_ uint64_t*)");
  const ReadRecord = lib.func("int Kelvo_ReadRecord(void*, uint32_t, uint32_t, _Out_ uint8_t*, _Inout_ uint32_t*, _Inout_ uint32_t*)");
  const Snapshot = lib.func("int Kelvo_ReadRecordSnapshot(void*, uint32_t, _Out_ uint8_t*, _Inout_ uint32_t*, _Out_ uint64_t*)");
  const h = Open(file);
  const handles = [];
  for (const g of catalog.groups) for (let r = 1; r <= g.count; ++r) handles.push(((r << 16) | g.number) >>> 0);
  const v = [0n], w = [0n];
  const buf = Buffer.alloc(4096), type = [0], size = [0];
  rows.push(time("koffi: version", N, (i) => Version(h, handles[i % handles.length], v, w)));
  rows.push(time("koffi: one field's bytes", N, (i) => {
    size[0] = buf.length;
    ReadRecord(h, handles[i % handles.length], 3, buf, type, size);
  }));
  const fields = catalog.types[0].fields;
  rows.push(time("koffi: snapshot + decode in JS", N, (i) => {
    size[0] = buf.length;
    Snapshot(h, handles[i % handles.length], buf, size, v);
    const out = [];
    for (const f of fields) {
      out.push(f.size === 4 ? buf.readInt32LE(f.offset) : f.size === 2 ? buf.readInt16LE(f.offset)
        : f.size === 8 ? buf.readBigInt64LE(f.offset) : buf.toString("utf8", f.offset, f.offset + f.size));
    }
    return out;
  }));
  Close([h]);
}
for (const r of rows) console.log(`${r.label.padEnd(34)} ${r.ns.toFixed(0).padStart(6)} ns/call`);
