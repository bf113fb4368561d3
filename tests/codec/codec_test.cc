// The value codec: bytes to values and back for every kind, the refusals
// `kelvo set` prints, values typed on a command line, JSON forms, and the
// schema.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_codec/codec.h"

namespace {

using namespace kelvo::codec;
using Json = nlohmann::json;

// The default id of 3 keeps a field without a kind on the plain guess. The tables show ids 1, 2
// and 6 steering that guess: for 4-byte fields, id 1 reads as unsigned and id 2 as text, and for
// an 8-byte field id 6 reads as text. A row that wants one of those readings must pass its id.
FieldFormat Field(Kind kind, uint32_t size, uint32_t id = 3) {
  FieldFormat f;
  f.id = id;
  f.size = size;
  f.kind = kind;
  return f;
}

// Takes the format by value, so it can wrap a Field() call inside a table row. A bound given as
// std::nullopt leaves that side open: with only a maximum of 2, the refusal reads "at most 2"
// rather than naming two bounds.
FieldFormat Ranged(FieldFormat f, std::optional<double> min, std::optional<double> max) {
  f.min = min;
  f.max = max;
  return f;
}

// Two hex digits make one byte, written in the order the bytes lie in the field, so numbers have
// their low byte first: "3930" is 0x39 + 0x30 * 256 = 57 + 12288 = 12345.
std::vector<uint8_t> Bytes(const std::string& hex) { return ParseHex(hex); }

// What the bytes of a field read as, and for the reversible kinds that the
// same value stores as the same bytes.
struct Reading {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only what
  // gtest allows there: letters, digits and underscores.
  const char* name;
  FieldFormat field;
  // May be shorter than the field: the test fills the rest with zeros, so "50313031" in a 6-byte
  // field stands for 503130310000.
  const char* hex;
  Value value;
};

// A row belongs here only if its value encodes back to exactly the same bytes; one-way readings
// are in ReadsWhatTheKindsDoNotWriteBack. The Auto rows fix how the guess is made: the 4- and
// 8-byte fields with the default id are signed numbers, while other widths are text if the bytes
// up to the first zero are UTF-8 without control characters and only zeros follow. Otherwise the
// whole field is bytes, padding included, which is why "41ff42" in 5 bytes gives five of them.
const Reading kReadings[] = {
    {"I8Negative", Field(Kind::kI8, 1), "ff", Value::Signed(-1)},
    {"U8", Field(Kind::kU8, 1), "ff", Value::Unsigned(255)},
    {"I16Lowest", Field(Kind::kI16, 2), "0080", Value::Signed(-32768)},
    {"U16", Field(Kind::kU16, 2), "3930", Value::Unsigned(12345)},
    {"I32", Field(Kind::kI32, 4), "aa050000", Value::Signed(1450)},
    {"U32Top", Field(Kind::kU32, 4), "ffffffff", Value::Unsigned(4294967295u)},
    {"I64Lowest", Field(Kind::kI64, 8), "0000000000000080", Value::Signed(INT64_MIN)},
    {"U64Top", Field(Kind::kU64, 8), "ffffffffffffffff", Value::Unsigned(UINT64_MAX)},
    {"F32", Field(Kind::kF32, 4), "0000c03f", Value::Float(1.5, true)},
    // Its shortest text reads as a double a little beyond the float's range.
    {"F32Lowest", Field(Kind::kF32, 4), "ffff7fff", Value::Float(-FLT_MAX, true)},
    {"F64", Field(Kind::kF64, 8), "000000000000f8bf", Value::Float(-1.5)},
    {"F64Infinity", Field(Kind::kF64, 8), "000000000000f07f", Value::Float(INFINITY)},
    {"BoolTrue", Field(Kind::kBool, 4), "01000000", Value::Bool(true)},
    {"BoolFalse", Field(Kind::kBool, 1), "00", Value::Bool(false)},
    {"Text", Field(Kind::kText, 6), "50313031", Value::Text("P101")},
    {"TextEmpty", Field(Kind::kText, 3), "", Value::Text("")},
    {"Bytes", Field(Kind::kBytes, 3), "00ff10", Value::Bytes({0, 0xff, 0x10})},
    {"BytesOfNone", Field(Kind::kBytes, 0), "", Value::Bytes({})},
    // Without a kind: the sound guess, the same in every program.
    {"AutoNumberIsSigned", Field(Kind::kAuto, 4), "aa050000", Value::Signed(1450)},
    {"AutoTopBitReadsNegative", Field(Kind::kAuto, 4), "fdffffff", Value::Signed(-3)},
    {"AutoEightBytesSigned", Field(Kind::kAuto, 8), "ffffffffffffffff", Value::Signed(-1)},
    // 4407873 has the bytes of "ABC": still a number.
    {"AutoPrintableBytesStayANumber", Field(Kind::kAuto, 4), "41424300",
     Value::Signed(4407873)},
    {"AutoIdFieldIsUnsigned", Field(Kind::kAuto, 4, 1), "005ed0b2", Value::Unsigned(3000000000u)},
    {"AutoNameFieldIsText", Field(Kind::kAuto, 4, 2), "6500", Value::Text("e")},
    {"AutoClassFieldIsText", Field(Kind::kAuto, 8, 6), "70756d70", Value::Text("pump")},
    {"AutoWideText", Field(Kind::kAuto, 12), "6d616e75616c", Value::Text("manual")},
    {"AutoWideUtf8", Field(Kind::kAuto, 12), "54c3bc722033", Value::Text("T\xc3\xbcr 3")},
    {"AutoWideEmptyIsText", Field(Kind::kAuto, 3), "", Value::Text("")},
    {"AutoWideControlIsBytes", Field(Kind::kAuto, 3), "01ff02", Value::Bytes({1, 0xff, 2})},
    {"AutoWideNotUtf8IsBytes", Field(Kind::kAuto, 5), "41ff42", Value::Bytes({0x41, 0xff, 0x42, 0, 0})},
    // A text reading would lose what follows the zero.
    {"AutoWideBytesAfterTheZero", Field(Kind::kAuto, 3, 1), "005000", Value::Bytes({0, 0x50, 0})},
};

// Holds no state of its own; it exists so that gtest can hand one row of kReadings to each run
// through GetParam().
class ReadingTest : public ::testing::TestWithParam<Reading> {};

// Takes a row through three steps: bytes to value, value to bytes, and value to JSON and back to
// bytes. The last step compares bytes and not values, since JSON may give back another number type
// that stores the same.
TEST_P(ReadingTest, DecodesAndEncodesBack) {
  const Reading& r = GetParam();
  std::vector<uint8_t> bytes = Bytes(r.hex);
  // Pads to the full field before decoding. The same padded vector is what Encode is compared
  // with, so the test also demands that Encode fills the unused end of a field with zeros.
  bytes.resize(r.field.size, 0);
  EXPECT_EQ(Decode(r.field, bytes), r.value) << ToText(Decode(r.field, bytes));
  EXPECT_EQ(Encode(r.field, r.value), bytes);
  // And through JSON, as the bridge and `kelvo load` take values.
  EXPECT_EQ(Encode(r.field, FromJson(ToJson(r.value), r.field)), bytes) << ToJson(r.value);
}

// The lambda names the runs after their rows, as in Kinds/ReadingTest.DecodesAndEncodesBack/U8.
// Without it gtest would number them, and inserting a row would rename those after it.
INSTANTIATE_TEST_SUITE_P(Kinds, ReadingTest, ::testing::ValuesIn(kReadings),
                         [](const ::testing::TestParamInfo<Reading>& info) {
                           return std::string(info.param.name);
                         });

// These bytes can't be rows of kReadings, because several byte patterns share one value. "0002"
// reads true, but true is stored as "0100"; "41004344" reads as "A", whose stored form has zeros
// after the first byte.
TEST(CodecTest, ReadsWhatTheKindsDoNotWriteBack) {
  // Any byte set reads true; a text ends at its zero, or at the field's end.
  EXPECT_EQ(Decode(Field(Kind::kBool, 2), Bytes("0002")), Value::Bool(true));
  // A text may fill the field when read, with no zero at its end. It could not be written back:
  // storing needs room for the zero, so a 4-byte text field takes at most 3 characters.
  EXPECT_EQ(Decode(Field(Kind::kText, 4), Bytes("41424344")), Value::Text("ABCD"));
  EXPECT_EQ(Decode(Field(Kind::kText, 4), Bytes("41004344")), Value::Text("A"));
  // A NaN keeps its bits, and equals itself.
  Value nan = Decode(Field(Kind::kF32, 4), Bytes("0000c07f"));
  EXPECT_TRUE(std::isnan(nan.as_float()));
  // The bits must survive the trip through Value, which isnan alone would not show, as many bit
  // patterns are NaNs.
  EXPECT_EQ(Encode(Field(Kind::kF32, 4), nan), Bytes("0000c07f"));
  // An i32 needs 4 bytes and the field has 2, so the format itself is refused before any value
  // comes of it.
  EXPECT_THROW(Decode(Field(Kind::kI32, 2), Bytes("0100")), Error);
}

// A value a field does not take, and what the refusal says.
struct Refusal {
  const char* name;
  FieldFormat field;
  Value value;
  // Checked apart from the message, so that callers can branch on the cause while the wording
  // changes. In these rows kWrongType means the field takes another type of value, kOutOfRange
  // that the type would do but this value doesn't fit, and kKindMismatch that kind and field size
  // disagree.
  Reason reason;
  // A part of the message is enough, since the test searches for it. Rows that give only "zero
  // byte" or "does not fit an i64 field" leave the rest of the wording free.
  const char* message;
};

// A number field without a kind takes the signed and the unsigned range together, hence -32768 to
// 65535 for 2 bytes. Text must leave room for its zero: 12 characters need 13 bytes and a 12-byte
// field refuses them. F32HalfwayPastItsLargest lies midway between FLT_MAX and 2^128, where
// rounding to nearest gives infinity, so it is the smallest double above FLT_MAX that must be
// refused.
const Refusal kRefusals[] = {
    // The messages `kelvo set` has always given, without a kind.
    {"AutoTooLarge", Field(Kind::kAuto, 2), Value::Unsigned(70000), Reason::kOutOfRange,
     "70000 does not fit a 2-byte field (-32768 to 65535)"},
    {"AutoTooLow", Field(Kind::kAuto, 4), Value::Signed(-2147483649LL), Reason::kOutOfRange,
     "-2147483649 does not fit a 4-byte field (-2147483648 to 4294967295)"},
    {"AutoTextTooLong", Field(Kind::kAuto, 12), Value::Text("twelve chars"), Reason::kOutOfRange,
     "text of 12 characters and its zero byte does not fit a 12-byte field"},
    {"AutoNumberInAWideField", Field(Kind::kAuto, 16), Value::Unsigned(5), Reason::kWrongType,
     "a 16-byte field holds no number (numbers need 1, 2, 4 or 8 bytes)"},
    {"TooManyBytes", Field(Kind::kAuto, 2), Value::Bytes({1, 2, 3}), Reason::kOutOfRange,
     "3 bytes do not fit a 2-byte field"},
    {"AutoFloatSaysWhatTheFieldTakes", Field(Kind::kAuto, 4), Value::Float(1.5),
     Reason::kWrongType,
     "1.5 is not an integer; a 4-byte field takes an integer (-2147483648 to 4294967295) or "
     "hex bytes (a schema can make it f32 or text)"},
    {"AutoBool", Field(Kind::kAuto, 1), Value::Bool(true), Reason::kWrongType,
     "true is a bool; a 1-byte field takes an integer (-128 to 255) or hex bytes (a schema "
     "can make it text)"},
    // A number field takes no text: it would read back as another number.
    {"AutoTextIntoANumberField", Field(Kind::kAuto, 4), Value::Text("abc"), Reason::kWrongType,
     "\"abc\" is a text; a 4-byte field takes an integer"},
    {"AutoNumberIntoTheNameField", Field(Kind::kAuto, 4, 2), Value::Unsigned(5),
     Reason::kWrongType, "5 is not a text; a 4-byte field takes a text of up to 3 characters"},
    // -9223372036854775809 in JSON reads as this float: not the lowest i64.
    {"BelowTheLowest64BitInteger", Field(Kind::kI64, 8), Value::Float(-9223372036854775808.0),
     Reason::kOutOfRange, "does not fit an i64 field"},
    {"AutoPast64Bits", Field(Kind::kAuto, 8), Value::Float(18446744073709551616.0),
     Reason::kOutOfRange, "does not fit a 8-byte field"},
    // The schema's range, with its bounds.
    {"AboveTheRange", Ranged(Field(Kind::kU16, 2), 0, 3000), Value::Unsigned(3500),
     Reason::kOutOfRange, "3500 is outside the field's range (0 to 3000)"},
    {"BelowTheRangeWithoutAKind", Ranged(Field(Kind::kAuto, 4), 0, 3000), Value::Signed(-1),
     Reason::kOutOfRange, "-1 is outside the field's range (0 to 3000)"},
    {"NaNIsOutsideEveryRange", Ranged(Field(Kind::kF32, 4), -1.5, 1.5), Value::Float(NAN),
     Reason::kOutOfRange, "nan is outside the field's range (-1.5 to 1.5)"},
    {"AboveAMaximumAlone", Ranged(Field(Kind::kF64, 8), std::nullopt, 2), Value::Float(2.5),
     Reason::kOutOfRange, "2.5 is outside the field's range (at most 2)"},
    {"TextWithAZero", Field(Kind::kText, 8), Value::Text(std::string("a\0b", 3)),
     Reason::kOutOfRange, "zero byte"},
    // With kinds.
    {"I16Range", Field(Kind::kI16, 2), Value::Unsigned(40000), Reason::kOutOfRange,
     "40000 does not fit an i16 field (-32768 to 32767)"},
    {"U8Negative", Field(Kind::kU8, 1), Value::Signed(-1), Reason::kOutOfRange,
     "-1 does not fit a u8 field (0 to 255)"},
    {"U64WholeFloatTooLarge", Field(Kind::kU64, 8), Value::Float(1e20), Reason::kOutOfRange,
     "(read as the float 1e+20) does not fit a u64 field"},
    {"FloatIntoInteger", Field(Kind::kI32, 4), Value::Float(2.5), Reason::kWrongType,
     "2.5 is not an integer; an i32 field takes an integer (-2147483648 to 2147483647)"},
    {"TextIntoInteger", Field(Kind::kI32, 4), Value::Text("1500"), Reason::kWrongType,
     "\"1500\" is a text; an i32 field takes"},
    {"F32Range", Field(Kind::kF32, 4), Value::Float(1e39), Reason::kOutOfRange,
     "1e+39 does not fit an f32 field"},
    {"F32HalfwayPastItsLargest", Field(Kind::kF32, 4), Value::Float(0x1.ffffffp+127),
     Reason::kOutOfRange, "does not fit an f32 field"},
    {"TextIntoFloat", Field(Kind::kF64, 8), Value::Text("x"), Reason::kWrongType,
     "\"x\" is a text; an f64 field takes a number or hex bytes"},
    {"TwoIsNoBool", Field(Kind::kBool, 1), Value::Unsigned(2), Reason::kOutOfRange,
     "2 is not a bool"},
    {"NumberIntoText", Field(Kind::kText, 8), Value::Unsigned(5), Reason::kWrongType,
     "5 is not a text; an 8-byte text field takes a text of up to 7 characters"},
    {"TextIntoBytes", Field(Kind::kBytes, 4), Value::Text("ab"), Reason::kWrongType,
     "\"ab\" is not bytes; a 4-byte bytes field takes hex bytes, up to 4"},
    {"KindThatCannotHoldTheField", Field(Kind::kI32, 2), Value::Unsigned(1),
     Reason::kKindMismatch, "i32 cannot hold a 2-byte field"},
};

// As with ReadingTest, only a carrier for the rows, here those of kRefusals.
class RefusalTest : public ::testing::TestWithParam<Refusal> {};

// Only the codec's Error counts as a refusal. Another exception type passes the catch and gtest
// reports it as a failure, and a value that is stored reaches FAIL().
TEST_P(RefusalTest, ThrowsWithReasonAndMessage) {
  const Refusal& r = GetParam();
  try {
    Encode(r.field, r.value);
    FAIL() << "stored";
  } catch (const Error& e) {
    EXPECT_EQ(e.reason(), r.reason) << e.what();
    // Prints the whole message on a mismatch, because the search result alone would say nothing
    // about what was thrown.
    EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Values, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

// Covers values that are accepted but need not read back as the value given. UINT64_MAX in an
// 8-byte field without a kind stores eight ff bytes, which kReadings reads as -1. The bounds of a
// range belong to it: 3000 passes 0 to 3000 and is stored as "b80b", 0x0bb8 with its low byte
// first.
TEST(CodecTest, StoresAtTheRangeEdgesAndConvertsBetweenNumbers) {
  struct Case {
    FieldFormat field;
    Value value;
    // Must spell out the whole field, unlike in kReadings: nothing pads it here, so "ab" in 6
    // bytes is written with its four zero bytes.
    const char* hex;
  } cases[] = {
      {Field(Kind::kAuto, 2), Value::Signed(-32768), "0080"},
      {Field(Kind::kAuto, 2), Value::Unsigned(65535), "ffff"},
      {Field(Kind::kAuto, 8), Value::Unsigned(UINT64_MAX), "ffffffffffffffff"},
      {Field(Kind::kI8, 1), Value::Signed(-128), "80"},
      {Field(Kind::kI8, 1), Value::Unsigned(127), "7f"},
      {Field(Kind::kI32, 4), Value::Float(-7.0), "f9ffffff"},  // a whole float is an integer
      {Field(Kind::kF32, 4), Value::Unsigned(3), "00004040"},
      {Field(Kind::kF64, 8), Value::Signed(-2), "00000000000000c0"},
      {Field(Kind::kBool, 2), Value::Unsigned(1), "0100"},
      {Field(Kind::kAuto, 6), Value::Text("ab"), "616200000000"},  // the rest is zero
      {Field(Kind::kI32, 4), Value::Bytes({0xff}), "ff000000"},    // raw bytes go anywhere
      {Field(Kind::kI64, 8), Value::Signed(INT64_MIN), "0000000000000080"},
      {Ranged(Field(Kind::kU16, 2), 0, 3000), Value::Unsigned(3000), "b80b"},
      {Ranged(Field(Kind::kF32, 4), 0, 1.5), Value::Float(1.5), "0000c03f"},
      // Raw bytes are the way past a range, as past a kind.
      {Ranged(Field(Kind::kU16, 2), 0, 3000), Value::Bytes({0xff, 0xff}), "ffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Encode(c.field, c.value)), c.hex) << ToText(c.value);
  }
}

// FromText makes a value from what was typed, using the field to choose the reading when the form
// is kAuto. The same "42" would be a number for a number field and is a text for a text field.
TEST(CodecTest, TextFromACommandLine) {
  struct Case {
    FieldFormat field;
    // kAuto lets the field decide; kText, kHex and kNumber force a reading whatever the field is.
    // A forced text isn't matched against the field here: "7" as kText becomes a text even for a
    // 4-byte number field, though Encode refuses text there.
    TextForm form;
    const char* text;
    // An integer typed for a float field stays an integer: "7" for f64 gives Unsigned(7), and
    // turning it into a float is left to Encode.
    Value value;
  } cases[] = {
      {Field(Kind::kAuto, 4), TextForm::kAuto, "-42", Value::Signed(-42)},
      {Field(Kind::kAuto, 4), TextForm::kAuto, "0x10", Value::Unsigned(16)},
      {Field(Kind::kAuto, 12), TextForm::kAuto, "12", Value::Text("12")},  // no number fits
      {Field(Kind::kAuto, 4, 2), TextForm::kAuto, "101", Value::Text("101")},  // the name
      {Field(Kind::kAuto, 4), TextForm::kText, "7", Value::Text("7")},
      {Field(Kind::kAuto, 2), TextForm::kHex, "ff00", Value::Bytes({0xff, 0})},
      {Field(Kind::kF32, 4), TextForm::kAuto, "0.1", Value::Float(0.1, true)},
      {Field(Kind::kF64, 8), TextForm::kAuto, "+2.5e3", Value::Float(2500)},
      {Field(Kind::kF64, 8), TextForm::kAuto, "7", Value::Unsigned(7)},
      {Field(Kind::kBool, 1), TextForm::kAuto, "false", Value::Bool(false)},
      {Field(Kind::kText, 8), TextForm::kAuto, "42", Value::Text("42")},
      {Field(Kind::kBytes, 2), TextForm::kAuto, "0a0b", Value::Bytes({10, 11})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromText(c.text, c.field, c.form), c.value) << c.text;
  }
  // Asks only whether the result is a NaN, not which bits it has.
  EXPECT_TRUE(std::isnan(FromText("nan", Field(Kind::kF64, 8)).as_float()));

  struct Bad {
    FieldFormat field;
    TextForm form;
    const char* text;
    // A fragment to search for. The rows near 64 bits tell two limits apart: -9223372036854775809
    // is one below the lowest i64 but its digits still fit 64 bits, so the message names the
    // field, while 18446744073709551616 is 2^64 and can't be held at all, giving "beyond 64 bits".
    const char* message;
  } bad[] = {
      {Field(Kind::kAuto, 4), TextForm::kNumber, "fast", "\"fast\" is not an integer"},
      {Field(Kind::kAuto, 2), TextForm::kAuto, "0x10000", "0x10000 does not fit a 2-byte field"},
      {Field(Kind::kAuto, 2), TextForm::kHex, "zz", "\"zz\" is not hex"},
      {Field(Kind::kAuto, 2), TextForm::kHex, "abc", "pairs of digits"},
      {Field(Kind::kI32, 4), TextForm::kAuto, "1.5", "1.5 is not an integer; an i32 field"},
      {Field(Kind::kU8, 1), TextForm::kAuto, "fast", "\"fast\" is not an integer; a u8 field"},
      {Field(Kind::kF32, 4), TextForm::kAuto, "fast", "\"fast\" is not a number"},
      {Field(Kind::kBool, 1), TextForm::kAuto, "yes", "\"yes\" is not a bool"},
      // A field without a kind that reads as an integer takes only integers.
      {Field(Kind::kAuto, 4), TextForm::kAuto, "1.5",
       "1.5 is not an integer; a 4-byte field takes an integer (-2147483648 to 4294967295)"},
      {Field(Kind::kAuto, 4), TextForm::kAuto, "abc", "\"abc\" is not an integer; a 4-byte"},
      {Field(Kind::kI64, 8), TextForm::kAuto, "-9223372036854775809",
       "-9223372036854775809 does not fit an i64 field"},
      {Field(Kind::kI64, 8), TextForm::kAuto, "-18446744073709551617", "beyond 64 bits"},
      {Field(Kind::kAuto, 8), TextForm::kAuto, "18446744073709551616", "beyond 64 bits"},
  };
  for (const Bad& b : bad) {
    try {
      FromText(b.text, b.field, b.form);
      // ADD_FAILURE records the failure and goes on, where FAIL would return and leave the later
      // rows untested.
      ADD_FAILURE() << b.text << " was taken";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
}

TEST(CodecTest, ValuesAsTextAndJson) {
  // The second argument marks the number as coming from a 32-bit float, so it prints with the
  // fewest digits that read back as the same float. Without the mark the same number prints as the
  // double it is, 0.10000000149011612.
  EXPECT_EQ(ToText(Value::Float(0.1f, true)), "0.1");
  EXPECT_EQ(ToJson(Value::Float(0.1f, true)).dump(), "0.1");
  EXPECT_EQ(ToJson(Value::Float(0.1f)).dump(), "0.10000000149011612");
  // JSON has no number for NaN or the infinities, so they travel as strings; FromJson turns such a
  // string back into a float when the field is one.
  EXPECT_EQ(ToJson(Value::Float(NAN)), "NaN");
  EXPECT_EQ(ToJson(Value::Float(-INFINITY)), "-Infinity");
  EXPECT_EQ(ToJson(Value::Bytes({1, 0xab})), Json({{"hex", "01ab"}}));
  EXPECT_EQ(ToText(Value::Text("a\x01")), "a\\x01");
  // UTF-8 shows as it is; control characters (C1 too) and other bytes escaped.
  EXPECT_EQ(ToText(Value::Text("T\xc3\xbcr 3")), "T\xc3\xbcr 3");
  // ff can't occur in UTF-8. c2 9b is well-formed UTF-8 for U+009B, but that is a C1 control
  // character, so both of its bytes are escaped as well.
  EXPECT_EQ(ToText(Value::Text("a\xff\xc2\x9b")), "a\\xff\\xc2\\x9b");
  EXPECT_EQ(ToJson(Value::Text("T\xc3\xbcr 3")).dump(-1, ' ', false), "\"T\xc3\xbcr 3\"");
  // A text that is not UTF-8 still makes a JSON string that dumps.
  EXPECT_EQ(ToJson(Value::Text("a\xff")).dump(), "\"a\xef\xbf\xbd\"");

  FieldFormat f64 = Field(Kind::kF64, 8);
  EXPECT_TRUE(std::isinf(FromJson(Json("Infinity"), f64).as_float()));
  // The same JSON string as above, read by the field's kind: a text here, a float for f64. The
  // size of 9 is just enough for the 8 letters and the zero.
  EXPECT_EQ(FromJson(Json("Infinity"), Field(Kind::kText, 9)), Value::Text("Infinity"));
  EXPECT_EQ(FromJson(Json("0aff"), Field(Kind::kBytes, 2)), Value::Bytes({10, 0xff}));
  // The field objects of `kelvo dump --json`: the exact bytes first.
  EXPECT_EQ(FromJson(Json::parse(R"({"id":3,"hex":"0100","number":2})"), Field(Kind::kAuto, 2)),
            Value::Bytes({1, 0}));
  // A "kind" beside the value must agree with the field's, as it does here; giving f32 for this
  // field is refused in the table below.
  EXPECT_EQ(FromJson(Json::parse(R"({"kind":"f64","value":2.5})"), f64), Value::Float(2.5));
  EXPECT_EQ(FromJson(Json::parse(R"({"number":-2})"), f64), Value::Signed(-2));

  struct Bad {
    // Has to be well-formed JSON, so that the refusal comes from FromJson: a parse error of
    // nlohmann's is not an Error and would escape the catch.
    const char* json;
    FieldFormat field;
    // Worth its own check because the object forms fail for different causes: bad hex digits are
    // kBadSyntax, an unknown key is kWrongType, and a kind other than the field's is
    // kKindMismatch.
    Reason reason;
    const char* message;
  } bad[] = {
      {"null", Field(Kind::kAuto, 4), Reason::kWrongType, "null is no value; a 4-byte field takes"},
      {"[1]", Field(Kind::kAuto, 4), Reason::kWrongType, "an array is no value"},
      {R"({"hx":"00"})", Field(Kind::kAuto, 4), Reason::kWrongType, "unknown key \"hx\""},
      {R"({"size":4})", Field(Kind::kAuto, 4), Reason::kWrongType, "without \"hex\""},
      {R"({"kind":"f32","value":1.5})", f64, Reason::kKindMismatch,
       "the value is given as f32, the field is f64"},
      {R"({"hex":"0g"})", Field(Kind::kAuto, 4), Reason::kBadSyntax, "is not hex"},
      {R"({"unreadable":true,"id":3})", Field(Kind::kAuto, 4), Reason::kWrongType,
       "could not read"},
  };
  for (const Bad& b : bad) {
    try {
      FromJson(Json::parse(b.json), b.field);
      ADD_FAILURE() << b.json << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.reason(), b.reason) << e.what();
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
}

// Holds the two writers of a field to one form: AppendFieldJson, which appends text to a string,
// and FieldJson, which builds a Json object. "kind" appears only when the field has one. For a
// field without a kind that reads as bytes, "value" is left out, while a bytes field keeps it.
TEST(CodecTest, FieldJsonGivesTheReadingOfEveryField) {
  struct Case {
    FieldFormat field;
    // Must give the field's full size. The writers get a bare pointer without a length, so a short
    // string here would let them read past the vector.
    const char* hex;
    // Compared as text with AppendFieldJson, so key order and spacing count; compared with
    // FieldJson after parsing, where they don't.
    const char* json;
  } cases[] = {
      {Field(Kind::kAuto, 4), "aa050000", R"({"id":3,"type":9,"size":4,"hex":"aa050000","value":1450})"},
      {Field(Kind::kAuto, 4), "feffffff", R"({"id":3,"type":9,"size":4,"hex":"feffffff","value":-2})"},
      // Printable bytes of a number field are the number.
      {Field(Kind::kAuto, 4), "61220000", R"({"id":3,"type":9,"size":4,"hex":"61220000","value":8801})"},
      {Field(Kind::kAuto, 6), "54c3bc720000",
       "{\"id\":3,\"type\":9,\"size\":6,\"hex\":\"54c3bc720000\",\"value\":\"T\xc3\xbcr\"}"},
      // Bytes: "hex" says it all.
      {Field(Kind::kAuto, 3), "010203", R"({"id":3,"type":9,"size":3,"hex":"010203"})"},
      {Field(Kind::kF32, 4), "0000c03f",
       R"({"id":3,"type":9,"size":4,"hex":"0000c03f","kind":"f32","value":1.5})"},
      {Field(Kind::kBytes, 2), "0102",
       R"({"id":3,"type":9,"size":2,"hex":"0102","kind":"bytes","value":{"hex":"0102"}})"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = Bytes(c.hex);
    std::string out;
    // 3 is the field's id and 9 its type code, the "id" and "type" of the expected JSON.
    AppendFieldJson(&out, 3, 9, c.field, bytes.data());
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(FieldJson(3, 9, c.field, bytes.data()), Json::parse(c.json));
  }
}

// These paths open the messages about a schema, such as types["3"] or types.Pmp. An empty parent
// adds no dot, a key like groups follows a dot, and a key such as 3 or one with spaces goes in
// brackets and quotes, with its own quotes escaped.
TEST(CodecTest, PathsOfKeys) {
  EXPECT_EQ(PathMember("", "groups"), "groups");
  EXPECT_EQ(PathMember(PathIndex("groups", 0), "records"), "groups[0].records");
  EXPECT_EQ(PathMember("fields", "3"), "fields[\"3\"]");
  EXPECT_EQ(PathMember("types", "a \"b\""), "types[\"a \\\"b\\\"\"]");
}

TEST(TypesTest, GivesKindsByTypeCodeAndRecordType) {
  // Keys that are numbers give a kind to a type code in any record type. A key with an object as
  // its value names a record type, and the codes inside it override the general ones for that type
  // only.
  Types t = Types::ParseText(R"({"types": {"3": "i32", "4": "f64", "-1": "u16",
                                           "Pump": {"3": "f32", "4": "auto"}}})");
  EXPECT_EQ(t.KindOf("Valve", 3), Kind::kI32);
  EXPECT_EQ(t.KindOf("Pump", 3), Kind::kF32);
  EXPECT_EQ(t.KindOf("Pump", 4), Kind::kAuto);  // "auto" takes the code's kind away
  EXPECT_EQ(t.KindOf("pump", 3), Kind::kI32);   // type names match exactly
  // Type codes are unsigned 32-bit numbers, and "-1" is another spelling of the highest: 2^32 - 1
  // = 4294967295.
  EXPECT_EQ(t.KindOf("Valve", 4294967295u), Kind::kU16);
  // A code the schema doesn't mention is no error: it gets kAuto, which leaves the reading to the
  // guess.
  EXPECT_EQ(t.KindOf("Valve", 5), Kind::kAuto);
  // Compares JSON with JSON, so what ToJson writes must be readable by Parse and lose nothing that
  // ToJson shows.
  EXPECT_EQ(Types::Parse(t.ToJson()).ToJson(), t.ToJson());
  EXPECT_TRUE(Types::ParseText("{}").empty());

  // The arguments are record type, field id, type code and size. Id and code differ here on
  // purpose of the check: the kind must follow code 4 (f64) while the format carries id 7.
  FieldFormat format = t.Format("Valve", 7, 4, 8);
  EXPECT_EQ(format.kind, Kind::kF64);
  EXPECT_EQ(format.id, 7u);
  try {
    // Code 3 is i32 for Valve, which needs 4 bytes, and the field has 2. The clash shows only now,
    // since the schema knows no field sizes when it is parsed.
    t.Format("Valve", 3, 3, 2);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.reason(), Reason::kKindMismatch);
    // The whole message is compared this time, from the path of the schema entry to blame through
    // to both sizes.
    EXPECT_STREQ(e.what(), "types[\"3\"]: makes field 3 of \"Valve\" (type code 3) i32, which "
                           "needs 4 bytes; it has 2");
  }
}

// A schema mistake must name the place it was made in. Repeated keys have to be noticed during
// parsing, as a finished Json object holds a key once; "-1" and "4294967295" are different keys
// but the same code, so they need a check of their own. The long name has 26 letters and 7 digits,
// 33 bytes, one over the limit.
TEST(TypesTest, RefusesWhatItCannotReadWithThePath) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"types": {"3": "f23"}})", "types[\"3\"]: \"f23\" is no kind (i8, i16"},
      {R"({"types": {"3": 4}})", "types[\"3\"]: 4 is no kind"},
      {R"({"types": {"Pmp": "f32"}})", "types.Pmp: \"Pmp\" is no type code"},
      {R"({"types": {"03": "i8"}})", "\"03\" is no type code"},
      {R"({"types": {"4294967296": "i8"}})", "is no type code"},
      {R"({"types": {"-1": "i8", "4294967295": "u8"}})", "type code 4294967295 is given twice"},
      {R"({"types": {"3": "i8", "3": "u8"}})", "types: \"3\" is given twice"},
      {R"({"types": {"Pump": {"3": "i8", "3": "u8"}}})", "types.Pump: \"3\" is given twice"},
      {R"({"types": {"Pump": {"x": "i8"}}})", "types.Pump.x: \"x\" is no type code"},
      {R"({"types": {"Pump": {"3": {"4": "i8"}}}})", "types.Pump[\"3\"]: unknown key \"4\""},
      {R"({"types": {"3": ["i8"]}})", "types[\"3\"]: [\"i8\"] is no kind"},
      {R"({"types": {"abcdefghijklmnopqrstuvwxyz0123456": {}}})", "at most 32 bytes"},
      {R"({"typs": {}})", "unknown key \"typs\""},
      {R"({"types": []})", "types: expected an object"},
      {R"([])", "expected an object"},
      {R"({"types": {"3": "i8"})", "not JSON"},
      {R"({"types": {"3": 1e999}})", "not JSON"},  // nlohmann's out_of_range, not parse_error
  };
  for (const Case& c : cases) {
    try {
      Types::ParseText(c.json);
      ADD_FAILURE() << c.json << " was taken";
    } catch (const Error& e) {
      // One reason serves the whole table, even for text that isn't JSON: ParseText has to turn
      // nlohmann's exceptions into Error, or they would pass this catch.
      EXPECT_EQ(e.reason(), Reason::kBadTypes);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.json << "\n" << e.what();
    }
  }
}

}  // namespace
