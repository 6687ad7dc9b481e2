// The scripting guide (docs/scripting.md) against the engine: its table of the visualiser's
// functions names every function the engine registers for scripts once, with the parameters the
// engine reads, and nothing else; its table of built-in functions names every built-in once with
// its number of parameters; and what it says of the language holds in the interpreter.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "AuthoringGuide.h"
#include "foundation/builtinFont.h"
#include "core/Script.h"
#include "script/ScriptException.h"
#include "script/ScriptInterpreter.h"
#include "script/ScriptValue.h"

namespace {

// Every native function reachable from the global object, as "a.b(p, q)" with the parameters the
// native reads, each with how often it is bound (a name bound twice counts twice).
void collectNatives(const CScriptValue* value, const std::string& prefix, std::map<std::string, int>& out,
                    int depth = 0) {
  if (depth > 4) return;
  for (const CScriptLink* l = value->childHead; l; l = l->next) {
    if (!l->var) continue;
    const std::string name = prefix + l->name;
    if (l->var->isNative()) {
      std::string params;
      for (const CScriptLink* p = l->var->childHead; p; p = p->next) params += (params.empty() ? "" : ", ") + p->name;
      ++out[name + "(" + params + ")"];
    } else if (l->var->isObject()) {
      collectNatives(l->var, name + ".", out, depth + 1);
    }
  }
}

// The first column of each row of the table that follows `heading` in the guide: the text between
// the first pair of backticks, with blanks after commas made uniform.
std::map<std::string, int> tableNames(const std::string& guide, const std::string& heading) {
  std::map<std::string, int> names;
  const size_t at = guide.find(heading);
  EXPECT_NE(at, std::string::npos) << heading;
  if (at == std::string::npos) return names;
  std::istringstream lines(guide.substr(at));
  std::string line;
  std::getline(lines, line);
  bool inTable = false;
  while (std::getline(lines, line)) {
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(^\| `([^`]+)`)"))) continue;
    ++names[std::regex_replace(m[1].str(), std::regex(R"(,\s*)"), ", ")];
  }
  return names;
}

std::string normalised(const std::string& signature) { return std::regex_replace(signature, std::regex(R"(,\s*)"), ", "); }

TEST(ScriptingGuide, TheFunctionTableIsTheEnginesTable) {
  CScriptInterpreter js;
  scriptRegisterVisFunctions(js);
  std::map<std::string, int> engine;
  collectNatives(js.root, "", engine);
  ASSERT_EQ(engine.size(), 39u);

  const std::map<std::string, int> guide =
      tableNames(guideText(VIRELUMA_SCRIPTING_GUIDE), "## 3. The visualiser's functions");
  for (const auto& [signature, count] : engine) {
    EXPECT_EQ(count, 1) << signature << " is bound more than once";
    const auto listed = guide.find(normalised(signature));
    if (listed == guide.end())
      ADD_FAILURE() << signature << " is missing from the guide";
    else
      EXPECT_EQ(listed->second, 1) << signature << " is listed more than once";
  }
  for (const auto& [signature, count] : guide)
    EXPECT_TRUE(engine.count(signature)) << signature << " is listed but the engine has no such function";
}

// The built-ins: methods of strings, arrays and values are listed on an example value ("s.", "a.",
// "obj."), so only the last name and the number of parameters are compared.
TEST(ScriptingGuide, TheBuiltInTableIsTheInterpretersTable) {
  CScriptInterpreter js;
  registerBuiltinFunctions(&js);
  std::map<std::string, int> engine;
  collectNatives(js.root, "", engine);
  const auto shape = [](const std::string& signature) {
    const size_t open = signature.find('(');
    const std::string path = signature.substr(0, open);
    const std::string params = signature.substr(open + 1, signature.size() - open - 2);
    const size_t dot = path.rfind('.');
    const int count = params.empty() ? 0 : int(std::count(params.begin(), params.end(), ',')) + 1;
    return (dot == std::string::npos ? path : path.substr(dot + 1)) + "/" + std::to_string(count);
  };
  std::map<std::string, int> engineShapes, guideShapes;
  for (const auto& [signature, count] : engine) engineShapes[shape(signature)] += count;
  for (const auto& [signature, count] :
       tableNames(guideText(VIRELUMA_SCRIPTING_GUIDE), "**Built-in functions**")) {
    // "obj.dump()" and "a.contains(obj)": the table may name two functions in one row ("x, y").
    guideShapes[shape(signature)] += count;
  }
  EXPECT_EQ(guideShapes, engineShapes);
}

// The language section's statements, each run in the interpreter the scripts get.
TEST(ScriptingGuide, TheLanguageIsAsTheGuideSays) {
  struct Case {
    const char* code;
    const char* expression;  // evaluated after the code ran
    const char* result;      // "" with error: the error text contains it
    const char* error;
  } cases[] = {
      {"var k = 0; while (k < 8000) k = k + 1;", "k", "8000", ""},
      {"var x = 0; var k; for (k = 0; k < 10000; k++) x = x + 1;", "", "", "LOOP_ERROR"},
      {"trace(1);", "", "", "Got INT expected ')'"},
      {"var n = Math.randInt(3);", "", "", "Got ')' expected EOF"},
      {"var r = PLUGN_TYPE == \"STANDALONE\";", "r", "0", ""},
      {"var c = Math.cos(1.0);", "", "", "Expecting 'cos' to be a function"},
      {"var q = 7 / 2; var d = 7.0 / 2;", "q + \",\" + d", "3,3.500000", ""},
      {"var e = (\"1\" == 1);", "e", "1", ""},
      {"var p = 0; var b = 3; p = 2 * -b;", "", "", "Got '-'"},
      {"var w = Integer.parseInt(\"\" + 2.75);", "w", "2", ""},
      {"var s = \"abc\"; var l = s.length;", "l", "3", ""},
      // A loop that needs 8192 repetitions or more fails once it has carried out 8192.
      {"var b = 0; var k; for (k = 0; k < 8191; k++) b = k;", "b + \",\" + k", "8190,8191", ""},
      {"var b = 0; var k; for (k = 0; k < 8192; k++) b = k;", "b + \",\" + k", "8191,8192", "LOOP_ERROR"},
      {"var k = 0; while (1) k = k + 1;", "k", "8193", "LOOP_ERROR"},
      {"var k = 0; while (k < 8192) k = k + 1;", "k", "8192", "LOOP_ERROR"},
      {"var k = 0; while (k < 8191) k = k + 1;", "k", "8191", ""},
      {"var j = JSON.stringify(0.1, 0) + \",\" + JSON.stringify(60, 0) + \",\" + (\"\" + 0.1);", "j", "0.1,60,0.100000", ""},
      // Whole doubles keep six decimals, so that they read back as doubles.
      {"var j = JSON.stringify(2.0, 0) + \",\" + JSON.stringify(2, 0);", "j", "2.000000,2", ""},
      // Against numbers, undefined and null count as 0; === and !== tell "not set" from 0.
      {"var a = (0 == undefined); var b = (neverSet == 0); var c = (0 != undefined);", "a + \",\" + b + \",\" + c",
       "1,1,0", ""},
      {"var s = 0; var a = (s === undefined); var b = (neverSet === undefined); var c = (0 !== undefined);",
       "a + \",\" + b + \",\" + c", "0,1,1", ""},
      // Reading a member that is not there adds it, undefined, and it is written as such.
      {"var o = {}; var v = o.level; var t = JSON.stringify(o, 0); var i = t.indexOf('\"level\" : undefined');",
       "i > 0", "1", ""},
      {"var o = {}; var v = o.a.b; var t = JSON.stringify(o.a, 0); var i = t.indexOf('\"b\" : undefined');", "i > 0",
       "1", ""},
      // Literals that read otherwise than they look.
      {"var x = 1e+5; var y = 1e5; var z = 1e-5;", "x + \",\" + y + \",\" + z", "6.000000,100000.000000,0.000010", ""},
      {"var x = 3000000000; var y = 0xFFFFFFFF; var z = 3000000000.0;", "x + \",\" + y + \",\" + z",
       "2147483647,2147483647,3000000000.000000", ""},
      // Escapes: in double quotes only \n; in single quotes more, and bytes by number.
      {"var t = \"a\\tb|\\\\|\\\"|\\u00fc\";", "t", "atb|\\|\"|u00fc", ""},
      {"var t = \"a\\nb\"; var n = t.charCodeAt(1);", "n", "10", ""},
      {"var t = 'a\\tb\\r\\a\\\\\\''; var n = t.charCodeAt(1) + \",\" + t.charCodeAt(3) + \",\" + t.charCodeAt(4) + \",\" + t.substring(5, 7);",
       "n", "9,13,7,\\'", ""},
      {"var t = 'a\\x41b\\101' + 'Gr\\xFC\\xDFe'; var n = t.length; var c = t.charCodeAt(6);", "t.substring(0, 4) + \",\" + n + \",\" + c",
       "aAbA,9,-4", ""},
      // A member of a literal is a syntax error; of a variable it works (bytes).
      {"var n = \"Gr\xC3\xBC\xC3\x9F\x65\".length;", "", "", "Got '.'"},
      {"var s = \"Gr\xC3\xBC\xC3\x9F\x65\"; var n = s.length;", "n", "7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    CScriptInterpreter js;
    registerBuiltinFunctions(&js);
    std::string error;
    try {
      js.execute(c.code);
    } catch (CScriptException* e) {
      error = e->message;
      delete e;
    }
    if (*c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      if (*c.expression) {
        EXPECT_EQ(js.evaluate(c.expression), c.result);  // what the run did before it failed
      }
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(js.evaluate(c.expression), c.result);
    }
  }
}

// The screen draws one glyph per byte: control bytes and 127 to 159 as the same empty box, tabs
// and line breaks as nothing, the Latin-1 letters of 160 to 255 as letters of their own.
TEST(ScriptingGuide, TheScreenDrawsOneCharacterPerByte) {
  const float box = fontGlyphWidths[1];
  EXPECT_GT(box, 0.0f);
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    if (c == 9 || c == 10 || c == 13) {
      EXPECT_EQ(fontGlyphWidths[c], 0.0f);
    } else if (c < 32 || (c >= 127 && c < 160)) {
      EXPECT_EQ(fontGlyphWidths[c], box);
    }
  }
  // Latin-1 letters: ü and Ã (the lead byte of a UTF-8 ü) as wide as u and A, ß its own glyph.
  EXPECT_EQ(fontGlyphWidths[0xFC], fontGlyphWidths['u']);
  EXPECT_EQ(fontGlyphWidths[0xC3], fontGlyphWidths['A']);
  EXPECT_GT(fontGlyphWidths[0xDF], 0.0f);
  EXPECT_NE(fontGlyphWidths[0xDF], box);
}

}  // namespace
