"use strict";
// Field kinds as OPC UA data types, and values between the addon's
// JavaScript forms and node-opcua's Variants (64-bit integers there are
// [high, low] pairs of 32-bit words).
const { DataType, Variant, VariantArrayType } = require("node-opcua");

const byKind = {
  i8: DataType.SByte, i16: DataType.Int16, i32: DataType.Int32, i64: DataType.Int64,
  u8: DataType.Byte, u16: DataType.UInt16, u32: DataType.UInt32, u64: DataType.UInt64,
  f32: DataType.Float, f64: DataType.Double, bool: DataType.Boolean,
  text: DataType.String, bytes: DataType.ByteString,
};

// The range of values a numeric kind holds, as EURange takes it.
const rangeOf = {
  i8: [-128, 127], i16: [-32768, 32767], i32: [-2147483648, 2147483647],
  i64: [-9223372036854775808, 9223372036854775807],
  u8: [0, 255], u16: [0, 65535], u32: [0, 4294967295], u64: [0, 18446744073709551615],
  f32: [-3.4028234663852886e38, 3.4028234663852886e38],
  f64: [-Number.MAX_VALUE, Number.MAX_VALUE],
};

function dataTypeOf(kind) {
  return byKind[kind];
}

function isNumeric(kind) {
  return kind in rangeOf;
}

const mask32 = (1n << 32n) - 1n;

// A value as the addon gives it, as a Variant of `dataType`.
function toVariant(dataType, value) {
  if (value === undefined) return new Variant({ dataType: DataType.Null });
  if (dataType === DataType.Int64 || dataType === DataType.UInt64) {
    const big = BigInt.asUintN(64, BigInt(value));
    value = [Number(big >> 32n), Number(big & mask32)];
  }
  return new Variant({ dataType, arrayType: VariantArrayType.Scalar, value });
}

// A Variant's value in the form the addon takes, or undefined when it is
// not a scalar of `dataType`.
function fromVariant(dataType, variant) {
  if (!variant || variant.dataType !== dataType || variant.arrayType !== 0) return undefined;
  const v = variant.value;
  if (dataType === DataType.Int64 || dataType === DataType.UInt64) {
    if (!Array.isArray(v) || v.length !== 2) return undefined;
    const big = (BigInt(v[0] >>> 0) << 32n) | BigInt(v[1] >>> 0);
    return dataType === DataType.Int64 ? BigInt.asIntN(64, big) : big;
  }
  if (dataType === DataType.String && typeof v !== "string") return undefined;
  if (dataType === DataType.ByteString && !Buffer.isBuffer(v)) return undefined;
  return v;
}

// Values compared as the change feed needs it: Buffers by content.
function sameValue(a, b) {
  if (Buffer.isBuffer(a) && Buffer.isBuffer(b)) return a.equals(b);
  if (typeof a === "number" && typeof b === "number") return Object.is(a, b) || a === b;
  return a === b;
}

module.exports = { dataTypeOf, isNumeric, rangeOf, toVariant, fromVariant, sameValue };
