// The nesting guard against the XML reader it protects: for every kind of markup, closed or not,
// before or inside the root, the guard measures the depth the reader's document reaches.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Strings.h"

namespace {

// Depth of the deepest element the reader made, walked without recursion.
int readerDepth(const std::string& text) {
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> pending = {{&doc, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
      if (child->ToElement()) pending.push_back({child, depth + 1});
  }
  return deepest;
}

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST(XmlGuard, EveryKindOfMarkupEndsWhereTheReaderEndsIt) {
  const std::string utf8 = "<?xml version='1.0'?>";
  // Each piece is tried before the root and inside it, followed by nesting the guard must see.
  const std::vector<std::string> pieces = {
      "<?x>",
      "<?x?>",
      "<?x > ?>",
      "<?xml version='1.0'?>",
      "<?xml version='>'?>",
      "<?xml foo='>' ?>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>",
      "<!DOCTYPE r [ <!ELEMENT a ANY> ]>",
      "<!DOCTYPE r [ <!ENTITY e '>'> ]>",
      "<!x>",
      "<!>",
      "<!-- <a> -->",
      "<!-->-->",
      "<!--->",
      "<![CDATA[ <a> ]]>",
      "<![CDATA[]>]]>",
      "<1>",
      "< a>",
      "<>",
      "<a b='>'/>",
      "<a b=\">\"></a>",
      "<a b=c/>",
      "<a b=c></a >",
      "<a/ >",
      "text &#x</a>x; more",
      "text &#</a>#; more",
      "&amp;&lt;&#65;&#x41;&unknown;",
      "\xE2</a>",
      "\xC2</a>\xC0",
      "\xF0</a>x",
      "\xEF\xBB\xBF",
      // In UTF-8 the reader skips a byte-order mark (and U+FFFE, U+FFFF) and blanks after "<".
      "<\xEF\xBB\xBF" "a></a><a>",
      "<\xEF\xBF\xBE\xEF\xBF\xBF" "a></a><a>",
      "<\xEF\xBB\xBF a/>",
      "]]>",
      "-->",
      "?>",
  };
  const std::string nest = "<a><a><b/></a></a>";
  struct Text {
    std::string where;
    std::string text;
  };
  std::vector<Text> texts;
  for (const std::string& piece : pieces) {
    for (const std::string& head : {std::string(), utf8}) {
      texts.push_back({"before the root", head + piece + "<r>" + nest + "<c>" + nest + "</c></r>"});
      texts.push_back({"inside the root", head + "<r>" + piece + nest + "<c>" + nest + "</c></r>"});
      texts.push_back({"inside, left open", head + "<r><c>" + piece + nest + "<c>" + nest});
      texts.push_back({"inside, at the end", head + "<r><c>" + nest + piece});
    }
  }
  for (const Text& t : texts) {
    SCOPED_TRACE(t.where + ": " + t.text);
    const int depth = readerDepth(t.text);
    EXPECT_TRUE(depth == 0 || xmlNestsDeeperThan(t.text.c_str(), depth - 1)) << "reader depth " << depth;
    EXPECT_FALSE(xmlNestsDeeperThan(t.text.c_str(), depth)) << "reader depth " << depth;
  }
}

TEST(XmlGuard, BoundsBelowOneAllowNoElement) {
  for (int bound : {0, -1, INT_MIN}) {
    EXPECT_TRUE(xmlNestsDeeperThan("<a/>", bound)) << bound;
    EXPECT_FALSE(xmlNestsDeeperThan("<!-- --><?x?>", bound)) << bound;
  }
}

TEST(XmlGuard, AnUnclosedInstructionHidesNoNesting) {
  // The reader ends "<?x>" at its ">" and nests once per "<a>": far past its stack.
  const std::string body = "<?x>" + repeat("<a>", 60000);
  EXPECT_TRUE(xmlNestsDeeperThan(body.c_str(), 64));
}

}  // namespace
