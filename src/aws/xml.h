// A small XML reader for AWS answers: the document as a tree of elements with their text.
// Attributes, comments and processing instructions are read past; names keep only their local
// part (after a ':'). Document type declarations are refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ks::aws {

struct XmlElement {
  std::string Name;
  std::string Text;  // the character data directly inside the element, entities decoded
  std::vector<XmlElement> Children;

  // The first direct child with the name, or null. Only direct children are looked at, so a
  // field of a nested record never stands in for a missing field of this one.
  const XmlElement* Child(std::string_view name) const;
  // The text of that child, "" when there is none.
  std::string ChildText(std::string_view name) const;
};

core::Result<XmlElement> ParseXml(std::string_view document);

}  // namespace ks::aws
