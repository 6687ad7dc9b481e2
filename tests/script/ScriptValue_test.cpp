/*
 * Tests CScriptValue both directly and through the interpreter: conversions between kinds and
 * their texts, members and array elements, paths, deep copies, reference counts, and the JSON that
 * writeJson writes. Values built by hand are held through make(), so their counts drop when the
 * test ends. The JSON tests write a value, run the text in a fresh fixture and compare the kinds
 * and text read back, including cut cycles, capped arrays, very deep chains, doubles that must
 * read back equal and UTF-8 text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "ScriptTestUtil.h"
#include "script/ScriptValue.h"

namespace {

// Writes the value as JSON with no starting indentation and returns the text.
std::string jsonOf(const CScriptValue* v) {
  std::ostringstream out;
  v->writeJson(out, "");
  return out.str();
}

// Owns a value for a test (count held by a link-like reference).
ScriptValueRef make(CScriptValue* v) { return ScriptValueRef(v); }

}  // namespace

TEST(ScriptValue, ConversionsByKind) {
  EXPECT_EQ(make(new CScriptValue(int32_t{7}))->asString(), "7");
  EXPECT_EQ(make(new CScriptValue(0.5))->asString(), "0.500000");
  // null and undefined print their names, while an object prints as "".
  EXPECT_EQ(make(new CScriptValue("", JS_NULL))->asString(), "null");
  EXPECT_EQ(make(new CScriptValue())->asString(), "undefined");
  EXPECT_EQ(make(new CScriptValue("", JS_OBJECT))->asString(), "");
  // Conversion to int truncates toward zero: -2.7 gives -2.
  EXPECT_EQ(make(new CScriptValue(-2.7))->asInt(), -2);
  // A value made as a string converts to 0 even when its text is digits; values made as JS_INTEGER
  // from text, below, parse it instead.
  EXPECT_EQ(make(new CScriptValue("12"))->asInt(), 0);
  EXPECT_EQ(make(new CScriptValue(3e10))->asInt(), INT32_MIN);  // x86 out-of-range conversion
  // None of these counts as true: 0.5, the string "1", an object, or null.
  EXPECT_FALSE(make(new CScriptValue(0.5))->isTrue());
  EXPECT_FALSE(make(new CScriptValue("1"))->isTrue());
  EXPECT_FALSE(make(new CScriptValue("", JS_OBJECT))->isTrue());
  EXPECT_FALSE(make(new CScriptValue("", JS_NULL))->isTrue());
  // Integer text is read as hex after 0x (0x1F is 31) and as octal after a leading 0 (010 is 8);
  // 0xFFFFFFFF clamps to INT32_MAX, and text that is not a number gives 0.
  EXPECT_EQ(make(new CScriptValue("0x1F", JS_INTEGER))->asInt(), 31);
  EXPECT_EQ(make(new CScriptValue("010", JS_INTEGER))->asInt(), 8);
  EXPECT_EQ(make(new CScriptValue("0xFFFFFFFF", JS_INTEGER))->asInt(), INT32_MAX);
  EXPECT_EQ(make(new CScriptValue("zz", JS_INTEGER))->asInt(), 0);
  // Big doubles are formatted whole, never into a fixed buffer.
  EXPECT_EQ(make(new CScriptValue(1e300))->asString().size(), 301u + 7u);
}

// setInt changes an object's kind to INTEGER but keeps its members. setString on a native function
// drops FUNCTION and keeps NATIVE. Undefined and null both give "".
TEST(ScriptValue, TypeTextsAndSetters) {
  auto obj = make(new CScriptValue("", JS_OBJECT));
  obj->appendChild("m", new CScriptValue(int32_t{1}));
  obj->setInt(5);
  EXPECT_EQ(obj->typeFlagsText(), "INTEGER ");
  EXPECT_EQ(obj->childCount(), 1);  // members stay
  auto native = make(new CScriptValue("", JS_FUNCTION | JS_NATIVE));
  EXPECT_EQ(native->typeFlagsText(), "FUNCTION NATIVE ");
  native->setString("x");
  EXPECT_EQ(native->typeFlagsText(), "NATIVE STRING ");
  EXPECT_EQ(make(new CScriptValue())->typeFlagsText(), "");
  EXPECT_EQ(make(new CScriptValue("", JS_NULL))->typeFlagsText(), "");
}

// appendChild turns an undefined value into an object. Appending "a" a second time adds another
// link, so the count is 2, while findChildLink still returns the first.
TEST(ScriptValue, ChildrenAndArrays) {
  auto u = make(new CScriptValue());
  u->appendChild("a", nullptr);
  EXPECT_TRUE(u->isObject());
  CScriptLink* first = u->findChildLink("a");
  u->appendChild("a", new CScriptValue(int32_t{2}));
  EXPECT_EQ(u->findChildLink("a"), first);
  EXPECT_EQ(u->childCount(), 2);

  // A string keeps its kind when given a member, and its JSON is only the quoted text.
  auto s = make(new CScriptValue("txt"));
  s->appendChild("member", new CScriptValue(int32_t{1}));
  EXPECT_TRUE(s->isString());
  EXPECT_EQ(jsonOf(s.get()), "\"txt\"");

  // Setting element 5 gives length 6, and the holes are written as null. The named member "name"
  // does not count toward the length.
  auto arr = make(new CScriptValue("", JS_ARRAY));
  arr->setElement(0, new CScriptValue(int32_t{1}));
  arr->setElement(5, new CScriptValue(int32_t{6}));
  arr->appendChild("name", new CScriptValue(int32_t{9}));
  EXPECT_EQ(arr->arrayLength(), 6);
  EXPECT_EQ(jsonOf(arr.get()), "[\n1,\nnull,\nnull,\nnull,\nnull,\n6\n]");
  // Setting an element to undefined removes it, so length falls to 1; at an index with no element
  // it does nothing.
  CScriptValue undef;
  arr->setElement(5, &undef);  // removes
  arr->setElement(7, &undef);  // ignored
  EXPECT_EQ(arr->arrayLength(), 1);
  // A missing element comes back as a new null value the caller owns, hence the delete.
  CScriptValue* missing = arr->element(3);
  EXPECT_TRUE(missing->isNull());
  delete missing;
  // The name is beyond int32, so the length becomes INT32_MAX.
  arr->appendChild("99999999999", nullptr);  // saturates, never overflows
  EXPECT_EQ(arr->arrayLength(), INT32_MAX);
}

// findOrAddChildByPath creates each missing level as an object and leaves the leaf undefined; a
// second call finds the same link instead of adding another.
TEST(ScriptValue, PathsAndReplace) {
  auto root = make(new CScriptValue("", JS_OBJECT));
  CScriptLink* leaf = root->findOrAddChildByPath("gl.texture.life");
  EXPECT_TRUE(leaf->var->isUndefined());
  EXPECT_TRUE(root->findChildLink("gl")->var->isObject());
  EXPECT_EQ(root->findOrAddChildByPath("gl.texture.life"), leaf);
  leaf->replaceValue(leaf->var);  // by itself: safe
  EXPECT_TRUE(leaf->var->isUndefined());
}

// cloneDeep copies every member recursively except "prototype", whose value the copy shares by
// pointer.
TEST(ScriptValue, CloneSharesOnlyPrototype) {
  auto proto = make(new CScriptValue("", JS_OBJECT));
  auto src = make(new CScriptValue("", JS_OBJECT));
  src->appendChild("prototype", proto.get());
  CScriptLink* inner = src->appendChild("inner", new CScriptValue("", JS_OBJECT));
  inner->var->appendChild("x", new CScriptValue(int32_t{1}));
  auto copy = make(src->cloneDeep());
  EXPECT_EQ(copy->findChildLink("prototype")->var, proto.get());
  EXPECT_NE(copy->findChildLink("inner")->var, inner->var);
  EXPECT_EQ(copy->findChildLink("inner")->var->findChildLink("x")->var->asInt(), 1);

  // A copy of a native function loses the NATIVE flag and keeps no callback.
  auto native = make(new CScriptValue("", JS_FUNCTION | JS_NATIVE));
  native->setNativeCallback([](CScriptValue*, void*) {}, nullptr);
  auto nativeCopy = make(native->cloneDeep());
  EXPECT_FALSE(nativeCopy->isNative());
  EXPECT_EQ(nativeCopy->jsCallback, nullptr);

  // copyFrom of itself and of its own child keep what they copy
  src->copyFrom(src.get());
  EXPECT_EQ(src->findChildLink("inner")->var->findChildLink("x")->var->asInt(), 1);
  CScriptValue uncounted(int32_t{4});  // the caller's own value stays the caller's
  auto target = make(new CScriptValue());
  target->copyFrom(&uncounted);
  EXPECT_EQ(target->asInt(), 4);
  // copyFrom of its own child gives src the child's members (x) and drops its own, so "inner" is
  // gone.
  src->copyFrom(src->findChildLink("inner")->var);
  EXPECT_EQ(src->findChildLink("x")->var->asInt(), 1);
  EXPECT_EQ(src->findChildLink("inner"), nullptr);
}

// Tab becomes \x09 and a byte above 0x7F a \x hex escape, while 0x7F is left as is. Bell, newline,
// return, quote and backslash get backslash escapes. The empty string counts as all digits.
TEST(ScriptValue, QuoteScriptString) {
  EXPECT_EQ(quoteScriptString("a\tb"), "\"a\\x09b\"");
  EXPECT_EQ(quoteScriptString("\xE9"), "\"\\xE9\"");
  EXPECT_EQ(quoteScriptString("\x7F"), "\"\x7F\"");
  EXPECT_EQ(quoteScriptString("\a\n\r\"\\"), "\"\\a\\n\\r\\\"\\\\\"");
  EXPECT_TRUE(isDigitString(""));
  EXPECT_FALSE(isDigitString("1a"));
}

// Objects open with "{ " and a newline, and each member is indented two spaces per level with " :
// " between key and value. Array elements go one per line with no indent, and a nested container's
// closing bracket takes its parent's indent.
TEST(ScriptValue, WriteJsonGolden) {
  ScriptFixture f;
  EXPECT_EQ(f.run("var s = {gl: {vsync: 1}};"), "");
  EXPECT_EQ(f.json("s"), "{ \n  \"gl\" : { \n    \"vsync\" : 1\n  }\n}");
  EXPECT_EQ(f.json("{}"), "{ \n\n}");
  EXPECT_EQ(f.json("[]"), "[\n\n]");
  EXPECT_EQ(f.json("[1, {a: 2.5}, \"x\", null, undefined, [3]]"),
            "[\n1,\n{ \n    \"a\" : 2.5\n  },\n\"x\",\nnull,\nundefined,\n[\n3\n  ]\n]");
  // A script function is written with its parameters and body, and a native one only as "function
  // () ".
  EXPECT_EQ(f.json("{f: function (a, b) { return a; }}"),
            "{ \n  \"f\" : function (a,b) { return a; }\n}");
  EXPECT_EQ(f.json("{p: Math.rand}"), "{ \n  \"p\" : function () \n}");
  EXPECT_EQ(f.json("{\"a b\": \"q\\\"\"}"), "{ \n  \"a b\" : \"q\\\"\"\n}");
}

// Arrays are written up to index 9999 and no further, so the 12000-element array stops at 9999.
TEST(ScriptValue, WriteJsonCapsArraysAndCutsCycles) {
  auto arr = make(new CScriptValue("", JS_ARRAY));
  for (int i = 0; i < 12000; ++i) arr->appendChild(std::to_string(i), new CScriptValue(int32_t{i}));
  std::string text = jsonOf(arr.get());
  EXPECT_NE(text.find("\n9999\n]"), std::string::npos);
  EXPECT_EQ(text.find("10000"), std::string::npos);

  ScriptFixture f;
  // A member that leads back to an object already being written is written as null, both o.self
  // and the o inside o.list. clone() cuts the cycle the same way, while dump prints the cyclic o
  // as OBJECT without going into it again.
  EXPECT_EQ(f.run("var o = {a: 1}; o.self = o; var l = [o]; o.list = l;"), "");
  EXPECT_EQ(f.json("o"), "{ \n  \"a\" : 1,\n  \"self\" : null,\n  \"list\" : [\nnull\n  ]\n}");
  EXPECT_EQ(f.eval("o.clone().self"), "null|");
  testing::internal::CaptureStdout();
  f.js.findValueByPath("o")->dump("", "o");
  std::string dumped = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dumped, "'o' = '' OBJECT \n 'a' = '1' INTEGER \n 'self' = '' OBJECT \n 'list' = '' ARRAY \n  '0' = '' OBJECT \n");
}

// A chain of 200000 nested objects: the JSON text holds null, so somewhere down the chain the
// writer stops descending.
TEST(ScriptValue, DeepChainsAreFreedAndWrittenSafely) {
  auto top = make(new CScriptValue("", JS_OBJECT));
  CScriptValue* cur = top.get();
  for (int i = 0; i < 200000; ++i) cur = cur->appendChild("n", new CScriptValue("", JS_OBJECT))->var;
  std::string text = jsonOf(top.get());
  EXPECT_NE(text.find("null"), std::string::npos);
  auto copy = make(top->cloneDeep());
  EXPECT_TRUE(copy->isObject());
  // both chains are released here without a recursion as deep as the chain
}

// Releasing a value whose count is already 0 prints the message and leaves the count at -1.
TEST(ScriptValue, ReleaseTooFarIsReported) {
  CScriptValue v;
  testing::internal::CaptureStdout();
  v.release();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "OMFG, we have unreffed too far!\n");
  EXPECT_EQ(v.getRefCount(), -1);
}

// Whatever writeJson writes, running it as script reads the same text and kinds back.
TEST(ScriptValue, JsonRoundTrip) {
  ScriptFixture f;
  std::string all;
  // Every byte value from 1 to 255, so each escape the writer uses must be read back by the lexer.
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  CScriptValue* settings = f.js.root->appendChild("settings", nullptr)->var;
  settings->appendChild("bytes", new CScriptValue(all));
  settings->appendChild("int", new CScriptValue(int32_t{-42}));
  settings->appendChild("dbl", new CScriptValue(0.25));
  // Numbers script cannot write as literals are written as null.
  for (const char* name : {"inf", "minusInf", "nan"})
    settings->appendChild(name, new CScriptValue(name[0] == 'n' ? std::nan("") : name[0] == 'i' ? HUGE_VAL : -HUGE_VAL));
  // The path creates window as an object, and "640" is given as a string, so it must come back as
  // text and not as a number.
  settings->findOrAddChildByPath("window.width")->replaceValue(new CScriptValue("640"));
  CScriptLink* list = settings->appendChild("list", new CScriptValue("", JS_ARRAY));
  list->var->setElement(0, new CScriptValue("a\tb\r\n"));
  std::ostringstream out;
  out << "var settings = ";
  settings->writeJson(out, "");
  out << ";";
  std::string saved = out.str();

  ScriptFixture g;
  ASSERT_EQ(g.run(saved), "");
  std::ostringstream again;
  again << "var settings = ";
  g.js.findValueByPath("settings")->writeJson(again, "");
  again << ";";
  // The second write must match the first byte for byte, and the values must keep their kinds.
  EXPECT_EQ(again.str(), saved);
  EXPECT_EQ(g.js.findValueByPath("settings.bytes")->asString(), all);
  EXPECT_TRUE(g.js.findValueByPath("settings.int")->isInteger());
  EXPECT_TRUE(g.js.findValueByPath("settings.dbl")->isDouble());
  for (const char* name : {"settings.inf", "settings.minusInf", "settings.nan"})
    EXPECT_TRUE(g.js.findValueByPath(name)->isNull()) << name;
  EXPECT_EQ(*g.js.stringByPath("settings.window.width"), "640");
}

// Doubles in the JSON text read back as the same double, through the interpreter's own lexer and
// parser: the shortest text that does so, whole numbers up to 2^53 as "%f" writes them. A script's
// own conversion of a number to text keeps the six decimals.
TEST(ScriptValue, JsonDoublesReadBackEqual) {
  // A double, and the exact text writeJson must give for it.
  struct Row {
    double value;
    const char* text;  // as written; null: only the read-back is checked
  };
  const Row rows[] = {
      {0.0000001, "1e-07"},
      {2.5e-9, "2.5e-09"},
      {3.141592653589793, "3.141592653589793"},
      {-0.0000004, "-4e-07"},
      {1e300, "1e300"},
      {1e21, "1e21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.5, "0.5"},
      {-2.75, "-2.75"},
      {60.0, "60.000000"},
      {-3.0, "-3.000000"},
      {0.0, "0.000000"},
      {9007199254740992.0, "9007199254740992.000000"},
      {9007199254740994.0, "9.007199254740994e15"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min() / 3, nullptr},
      {123456.789, "123456.789"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "denormal");
    auto value = make(new CScriptValue(r.value));
    const std::string text = jsonOf(value.get());
    if (r.text) {
      EXPECT_EQ(text, r.text);
    }
    ScriptFixture f;
    // The written text is parsed by a fresh interpreter, so only the JSON carries the value.
    ASSERT_EQ(f.run("var x = " + text + ";"), "");
    const CScriptValue* back = f.js.findValueByPath("x");
    ASSERT_TRUE(back->isDouble()) << back->typeFlagsText();
    EXPECT_EQ(back->asDouble(), r.value);
    // signbit compares the sign as well, which == alone cannot tell apart for zeros.
    EXPECT_EQ(std::signbit(back->asDouble()), std::signbit(r.value));
    EXPECT_EQ(jsonOf(back), text);  // and is written the same again
  }
  // The language has no literal for -0: it is written as 0, the number it equals.
  EXPECT_EQ(jsonOf(make(new CScriptValue(-0.0)).get()), "0.000000");
  // Inside objects and arrays, and through JSON.stringify.
  ScriptFixture f;
  // JSON.stringify uses the same writer: 0.1 and 1e-09 in their shortest form, and the whole
  // number 2.0 as "2.000000".
  EXPECT_EQ(f.eval("JSON.stringify([0.1, 1e-9, 2.0], 0)"), "[\n0.1,\n1e-09,\n2.000000\n]|STRING ");
  EXPECT_EQ(f.json("{a: 0.0000001}"), "{ \n  \"a\" : 1e-07\n}");
  // A script's own text of a number is unchanged.
  EXPECT_EQ(f.eval("'' + 0.0000001"), "0.000000|STRING ");
  EXPECT_EQ(f.eval("'' + 1.25"), "1.250000|STRING ");
}

// Texts are written as UTF-8 where they are UTF-8, as they were read; other bytes keep the
// escapes the lexer reads back.
TEST(ScriptValue, JsonTextsKeepUtf8) {
  struct Row {
    const char* text;
    const char* written;
  };
  const Row rows[] = {
      {"M\xC3\xBCller", "\"M\xC3\xBCller\""},                    // ü
      {"\xE2\x82\xAC 5", "\"\xE2\x82\xAC 5\""},                  // €
      {"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},              // a four-byte character
      {"\xE9t\xE9", "\"\\xE9t\\xE9\""},                          // Latin-1, not UTF-8
      {"\xC3", "\"\\xC3\""},                                     // cut short
      {"\xC0\xAF", "\"\\xC0\\xAF\""},                            // overlong
      {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},                   // a surrogate
      {"\xF4\x90\x80\x80", "\"\\xF4\\x90\\x80\\x80\""},          // past U+10FFFF
      {"a\tb\r\n\a\"\\", "\"a\\x09b\\r\\n\\a\\\"\\\\\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.written);
    ScriptFixture f;
    // The text is used both as a member's name and as its value, so the key and the string go
    // through the same quoting.
    CScriptValue* holder = f.js.root->appendChild("s", new CScriptValue("", JS_OBJECT))->var;
    holder->appendChild(r.text, new CScriptValue(r.text));
    const std::string text = jsonOf(holder);
    EXPECT_EQ(text, std::string("{ \n  ") + r.written + " : " + r.written + "\n}");
    ScriptFixture g;
    ASSERT_EQ(g.run("var t = " + text + ";"), "");
    const CScriptValue* back = g.js.findValueByPath("t");
    // The name read back must be the original bytes, escapes undone.
    ASSERT_NE(back->findChildLink(r.text), nullptr);
    EXPECT_EQ(back->findChildLink(r.text)->var->asString(), r.text);
  }
  // The script's own quoting is unchanged.
  EXPECT_EQ(quoteScriptString("\xC3\xBC"), "\"\\xC3\\xBC\"");
}
