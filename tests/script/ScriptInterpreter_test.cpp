/*
 * Exercises the script interpreter end to end. Construction seeds the root with String, Array and
 * Object, and paths read and write settings values. Script functions are called with arguments and
 * this, errors carry a call trace, and natives are bound by their declared signature. A start-up
 * script then drives stub natives frame by frame. Most tests go through ScriptFixture, whose run
 * returns an error text or an empty one, and whose eval returns the value with its type name or
 * "ERR:" and the error; the rest catch errors through scriptErrorOf.
 */
#include <gtest/gtest.h>

#include "ScriptTestUtil.h"

TEST(ScriptInterpreter, ConstructionAndPaths) {
  CScriptInterpreter js;
  CScriptLink* first = js.root->childHead;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "String");
  EXPECT_EQ(first->next->name, "Array");
  EXPECT_EQ(first->next->next->name, "Object");
  // An empty path names the root itself.
  EXPECT_EQ(js.findValueByPath(""), js.root);
  js.execute("var settings = {gl: {vsync: 1, gamma: 1.5, name: \"x\"}};");
  EXPECT_EQ(*js.stringByPath("settings.gl.vsync"), "1");
  EXPECT_EQ(js.stringByPath("settings.nope"), nullptr);
  // A hex text is stored as a number, so vsync reads back as 16 below; a path whose last name is
  // absent is refused rather than created.
  EXPECT_TRUE(js.setValueByPath("settings.gl.vsync", "0x10"));
  EXPECT_TRUE(js.setValueByPath("settings.gl.gamma", "2.25"));
  EXPECT_TRUE(js.setValueByPath("settings.gl.name", "y"));
  EXPECT_FALSE(js.setValueByPath("settings.gl.missing", "1"));
  EXPECT_EQ(js.evaluate("settings.gl.vsync"), "16");
  // Floats print with six decimals, so 2.25 evaluates to 2.250000.
  EXPECT_EQ(js.evaluate("settings.gl.gamma"), "2.250000");
  EXPECT_EQ(js.evaluate("settings.gl.name"), "y");
  // No lexer stays attached once execute and evaluate have returned.
  EXPECT_EQ(js.lexer, nullptr);
}

TEST(ScriptInterpreter, Calls) {
  ScriptFixture f;
  ASSERT_EQ(f.run("function two(a, b) { return a + b; }"
                  "function none() { }"
                  "function same(o) { return o; }"
                  "function self() { return this; }"
                  "function touch(o) { o.k = 1; }"
                  "var full = {m: 0}; var empty = {}; touch(full); touch(empty);"
                  "var obj = {f: self}; var num = 3;"),
            "");
  EXPECT_EQ(f.eval("two(1, 2)"), "3|INTEGER ");
  // A call with the wrong argument count is not padded or trimmed: its text fails to parse, and
  // the message carries the inner position first, then the outer one.
  EXPECT_EQ(f.eval("two(1)"), "ERR:Error Got ')' expected EOF at (line: 1, col: 6) at (line: 1, col: 5)");
  EXPECT_EQ(f.eval("two(1, 2, 3)"), "ERR:Error Got INT expected ')' at (line: 1, col: 11) at (line: 1, col: 9)");
  EXPECT_EQ(f.eval("num(1)"), "ERR:Error Expecting 'num' to be a function at (line: 1, col: 3)");
  EXPECT_EQ(f.eval("none()"), "undefined|");
  // Returning a parameter hands back the same object, so the equality holds.
  EXPECT_EQ(f.eval("same(full) == full"), "1|INTEGER ");
  EXPECT_EQ(f.eval("full.k"), "1|INTEGER ");
  EXPECT_EQ(f.eval("empty.k"), "undefined|");  // passed as a copy
  EXPECT_EQ(f.eval("obj.f() == obj"), "1|INTEGER ");
  // Called without a receiver, this is undefined.
  EXPECT_EQ(f.eval("self()"), "undefined|");
  // evaluate reads "function" as a literal: a named one is reported, then the name is a syntax error
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.eval("function gv() { return full; } gv() == full"),
            "ERR:Error Got ID expected ';' at (line: 1, col: 32) at (line: 1, col: 30)");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Functions not defined at statement-level are not meant to have a name");
  // Given to run at statement level, the same text is an ordinary named declaration.
  ASSERT_EQ(f.run("function gv() { return full; }"), "");
  EXPECT_EQ(f.eval("gv() == full"), "1|INTEGER ");  // the very value, not a copy
}

TEST(ScriptInterpreter, ErrorTraceThroughCalls) {
  ScriptFixture f;
  ASSERT_EQ(f.run("function f()\n{\n  var o = {};\n  return o + 1;\n}\n"
                  "function g() { return f(); }"),
            "");
  // Calls are listed innermost first and numbered by depth; the last "at" is the position in the
  // run's own text.
  EXPECT_EQ(f.run("var r = 0;\nr = g();"),
            "Error Operation '+' not supported on the Object datatype\n"
            "1: f from (line: 1, col: 12)\n"  // counted from g's body
           
            "0: g from (line: 2, col: 6) at (line: 2, col: 6)");
  // A nested run wraps the text once more.
  EXPECT_EQ(f.run("exec(\"x = 1 +;\");"),
            "Error Error Got ';' expected EOF at (line: 1, col: 8) at (line: 1, col: 7) at (line: 1, col: 16)");
  // The failed nested run assigned nothing.
  EXPECT_EQ(f.eval("x"), "undefined|");
  // An error after a nested run lists only the calls entered since.
  EXPECT_EQ(f.run("function h() { exec(\"y = 1;\"); return f(); }\nh();"),
            "Error Operation '+' not supported on the Object datatype\n"
            "0: f from (line: 1, col: 28) at (line: 2, col: 2)");
}

TEST(ScriptInterpreter, NativesBySignature) {
  CScriptInterpreter js;
  struct Calls {
    std::vector<std::string> seen;
  } calls;
  auto first = [](CScriptValue* scope, void* data) {
    auto* c = static_cast<Calls*>(data);
    c->seen.push_back("first:" + scope->argument("text")->asString());
    scope->returnValue()->setInt(42);
  };
  auto second = [](CScriptValue* scope, void* data) {
    static_cast<Calls*>(data)->seen.push_back("second:" + scope->argument("text")->asString());
  };
  auto method = [](CScriptValue* scope, void* data) {
    auto* c = static_cast<Calls*>(data);
    c->seen.push_back("this:" + scope->argument("this")->asString() + ":" + scope->argument("a")->asString() +
                      scope->argument("b")->asString());
    scope->returnValue()->setEmptyArray();
    scope->returnValue()->setElement(0, new CScriptValue("e"));
  };
  // Natives report failure by throwing a heap-allocated CScriptException.
  auto raise = [](CScriptValue*, void*) { throw new CScriptException("native failed"); };
  js.registerNative("function print(text)", first, &calls);
  // A second binding for the same signature does not replace the first: print still returns 42,
  // and "second" never appears in the log.
  js.registerNative("function print(text)", second, &calls);
  // Spaces around names and dots, and a trailing comma after the parameters, are accepted; the
  // dotted name places call under vis.sub.
  js.registerNative(" function  vis . sub.call ( a , b , ) ", method, &calls);
  js.registerNative("function String.shout(a, b)", method, &calls);
  js.registerNative("function fail()", raise, nullptr);
  EXPECT_EQ(js.evaluate("print(\"hi\")"), "42");
  EXPECT_EQ(js.evaluate("vis.sub.call(1, 2.5)[0]"), "e");
  EXPECT_EQ(js.evaluate("s = \"txt\"; s.shout(1, 2)"), "");
  // With no receiver, this is empty text; the arguments 1 and 2.5 are logged as "1" and
  // "2.500000".
  EXPECT_EQ(calls.seen, (std::vector<std::string>{"first:hi", "this::12.500000", "this:txt:12"}));
  EXPECT_EQ(scriptErrorOf([&] { js.execute("fail();"); }), "Error native failed\n0: fail from (line: 1, col: 6) at (line: 1, col: 6)");
  // A malformed signature throws the lexer's message without the interpreter's wrapping, and the
  // interpreter stays usable, as the lines below check.
  EXPECT_EQ(scriptErrorOf([&] { js.registerNative("function bad.(x)", first, nullptr); }),
            "Got '(' expected ID at (line: 1, col: 14)");
  EXPECT_EQ(js.lexer, nullptr);
  EXPECT_EQ(js.evaluate("print(\"again\")"), "42");
}

TEST(ScriptInterpreter, EvaluateLinkKeepsNameAndValue) {
  CScriptInterpreter js;
  js.execute("var o = {a: [1, 2]};");
  // evaluateLink returns the member's link itself, with its name and the stored value rather than
  // a copy.
  CScriptLink link = js.evaluateLink("o.a");
  EXPECT_EQ(link.name, "a");
  EXPECT_EQ(link.var, js.findValueByPath("o.a"));
  EXPECT_FALSE(link.inParent);
  // Empty text evaluates to undefined.
  EXPECT_EQ(js.evaluate(""), "undefined");
  // Statements are refused: evaluate takes a single expression up to the end of the text.
  EXPECT_EQ(scriptErrorOf([&] { js.evaluate("var x = 1;"); }),
            "Error Got var expected EOF at (line: 1, col: 1) at (line: 1, col: 1)");
  // A function value prints as its body text.
  EXPECT_EQ(js.evaluate("(function (a) { return a * 2; })"), "{ return a * 2; }");
}

// A start-up script of the engine's dialect against stub natives with real signatures.
TEST(ScriptInterpreter, StartupScriptAgainstStubNatives) {
  CScriptInterpreter js;
  registerBuiltinFunctions(&js);
  struct Host {
    std::vector<std::string> log;
  } host;
  auto logCall = [](CScriptValue* scope, void* data) {
    static_cast<Host*>(data)->log.push_back(scope->argument("msg")->asString());
  };
  auto loadList = [](CScriptValue* scope, void* data) {
    static_cast<Host*>(data)->log.push_back("load:" + scope->argument("filename")->asString());
    scope->returnValue()->setInt(1);
  };
  auto sceneCount = [](CScriptValue* scope, void*) { scope->returnValue()->setInt(3); };
  js.registerNative("function print(msg)", logCall, &host);
  js.registerNative("function vis.loadSceneList(filename)", loadList, &host);
  js.registerNative("function vis.getSceneCount()", sceneCount, &host);
  // The stored 0.500000 is what getSetting reads; writeJson prints it shortened below.
  js.execute("var settings = { \n  \"vis\" : { \n    \"time_filter\" : 0.500000\n  }\n};");
  const char* utils =
      "// helpers\n"
      "function getSetting(name, def) {\n"
      "  var parts = name.split(\".\");\n"
      "  var node = settings;\n"
      "  for (var i = 0; i < parts.length - 1; i++) {\n"
      "    node = node[parts[i]];\n"
      "  }\n"
      "  var v = node[parts[parts.length - 1]];\n"
      "  if (v == undefined) { node[parts[parts.length - 1]] = def; return def; }\n"
      "  return v;\n"
      "}\n"
      "var lists = [\"a.xml\", \"b.xml\"];\n"
      "function onInit() {\n"
      "  for (var i = 0; i < lists.length; i++) { vis.loadSceneList(\"scenes/\" + lists[i]); }\n"
      "  print(\"filter \" + getSetting(\"vis.time_filter\", 1));\n"
      "  print(\"fresh \" + getSetting(\"vis.fresh\", \"7\"));\n"
      "  frames = 0;\n"
      "}\n"
      "function onFrame() { frames++; if (frames % 2 == 0) { print(\"even \" + frames); } }\n";
  js.execute(utils);
  js.execute("onInit();");
  // frames is assigned without var in onInit, so it lives on across the separate execute calls,
  // and only the even frames 2 and 4 print.
  for (int i = 0; i < 4; ++i) js.execute("onFrame();");
  // getSetting returns the stored 0.5, and for the missing key it stores the default "7" and
  // returns it.
  EXPECT_EQ(host.log, (std::vector<std::string>{"load:scenes/a.xml", "load:scenes/b.xml", "filter 0.500000",
                                                "fresh 7", "even 2", "even 4"}));
  std::ostringstream out;
  js.findValueByPath("settings")->writeJson(out, "");
  // The written JSON prints 0.5 rather than six decimals, and it includes the fresh key that
  // getSetting added.
  EXPECT_EQ(out.str(), "{ \n  \"vis\" : { \n    \"time_filter\" : 0.5,\n    \"fresh\" : \"7\"\n  }\n}");
}

// A UTF-8 byte-order mark at the start of a text (a file a Windows editor saved: an image operation's
// script, a start-up script) is skipped by every run; one anywhere else is text as any other.
TEST(ScriptInterpreter, AByteOrderMarkAtATextsStartIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  ScriptFixture f;
  EXPECT_EQ(f.run(mark + "var marked = 5;"), "");
  EXPECT_EQ(f.eval(mark + "marked + 1"), "6|INTEGER ");
  // Only one mark is skipped: the second is read as text, so the run fails and marked stays 5.
  EXPECT_EQ(f.run(mark + mark + "marked = 1;").rfind("Error ", 0), 0u);
  EXPECT_EQ(f.eval("marked"), "5|INTEGER ");
}
