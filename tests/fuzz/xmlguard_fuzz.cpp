// Fuzzes the scan run before TinyXML against TinyXML itself: the input, prepared as the reader is
// handed it, is parsed, and the scan must refuse it at one less than each measure of the document
// the reader made: its depth (walked without recursion), its nodes, its elements, the most
// attributes of one element and all its attributes. A scan that lets through more than it allowed
// aborts.
#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Strings.h"

namespace {

struct Measures {
  int depth = 0;
  size_t nodes = 0, elements = 0, mostAttributes = 0, attributes = 0;
};

Measures measure(const TiXmlDocument& doc) {
  Measures m;
  std::vector<std::pair<const TiXmlNode*, int>> pending = {{&doc, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
      ++m.nodes;
      const TiXmlElement* element = child->ToElement();
      if (!element) continue;
      ++m.elements;
      m.depth = std::max(m.depth, depth + 1);
      size_t attributes = 0;
      for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) ++attributes;
      m.mostAttributes = std::max(m.mostAttributes, attributes);
      m.attributes += attributes;
      pending.push_back({child, depth + 1});
    }
  }
  return m;
}

void mustRefuse(const std::string& text, const XmlLimits& limits, const char* what, size_t measured) {
  if (!xmlRefusal(text.c_str(), limits).empty()) return;
  std::fprintf(stderr, "The scan allowed a document of %zu %s past a bound of %zu\n", measured, what, measured - 1);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string text = xmlReaderText(raw);
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  const Measures m = measure(doc);
  if (m.depth > 0) {
    XmlLimits limits;
    limits.maxDepth = m.depth - 1;
    mustRefuse(text, limits, "levels", static_cast<size_t>(m.depth));
  }
  if (m.nodes > 0) {
    XmlLimits limits;
    limits.maxNodes = m.nodes - 1;
    mustRefuse(text, limits, "nodes", m.nodes);
  }
  if (m.elements > 0) {
    XmlLimits limits;
    limits.maxElements = m.elements - 1;
    mustRefuse(text, limits, "elements", m.elements);
  }
  if (m.mostAttributes > 0) {
    XmlLimits limits;
    limits.maxAttributesPerElement = m.mostAttributes - 1;
    mustRefuse(text, limits, "attributes in one element", m.mostAttributes);
    limits = XmlLimits();
    limits.maxAttributes = m.attributes - 1;
    mustRefuse(text, limits, "attributes", m.attributes);
  }
  return 0;
}
