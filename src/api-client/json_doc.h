// An answer's JSON text read into one flat list of values, each knowing where it stands in the
// text.
//
// Reading is iterative and the values sit side by side in one vector (a container points at its
// first member, each member at the next), so neither reading, walking nor freeing a document
// recurses: the depth of nesting costs no stack. A text nested deeper than kMaxJSONDepth is
// refused all the same ("invalid JSON: exceeded max depth"); no answer of the service comes near
// it. A value's text (Value::Text) is the slice of the input it was read from, so a member kept as
// JSON is kept as it was sent, never written out again from its parts.
//
// Syntax errors are "invalid JSON: " and the lexer's description; a text that ends inside its
// value is tethra::ErrUnexpectedEOF. The text is one value: anything but white space after it
// (garbage, a second value) is a syntax error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ks::apiclient {

// The deepest nesting of arrays and objects that an answer may have (the top value counts as 1).
inline constexpr size_t kMaxJSONDepth = 10000;

class JsonValue;

class JsonDoc {
 public:
  enum class Kind : uint8_t { Null, Bool, Unsigned, Integer, Float, String, Array, Object };

  // Reads the value of text into the document. The document refers to text (Value::Text):
  // text must outlive it. After a failure the document holds nothing.
  core::Error Parse(std::string_view text);

  // The value read; only after a Parse that succeeded.
  JsonValue Root() const;

 private:
  friend class JsonValue;
  friend class JsonDocBuilder;
  struct Node {
    Kind kind = Kind::Null;
    bool flag = false;          // a Bool's value
    uint32_t begin = 0, end = 0;  // its text: text_[begin, end)
    uint32_t next = 0;          // the next member of its container; 0: none (node 0 is the top)
    uint32_t first = 0;         // a container's first member; 0: none
    uint32_t keyAt = 0, keyLen = 0;  // an object member's key, in strings_
    uint32_t strAt = 0, strLen = 0;  // a String's value, in strings_
    union {
      uint64_t u;
      int64_t i;
      double f;
    } num{0};
  };
  std::string_view text_;
  std::vector<Node> nodes_;
  std::string strings_;  // the decoded keys and strings, one after the other
};

// One value of a document; valid while the document lives.
class JsonValue {
 public:
  JsonDoc::Kind kind() const { return node().kind; }
  bool IsNull() const { return kind() == JsonDoc::Kind::Null; }
  bool IsBool() const { return kind() == JsonDoc::Kind::Bool; }
  bool IsString() const { return kind() == JsonDoc::Kind::String; }
  bool IsArray() const { return kind() == JsonDoc::Kind::Array; }
  bool IsObject() const { return kind() == JsonDoc::Kind::Object; }
  // A number: Unsigned (an integer from 0 up to 2^64-1), Integer (a negative one down to -2^63)
  // or Float (any other number, integers out of those ranges included).
  bool IsNumber() const {
    return kind() == JsonDoc::Kind::Unsigned || kind() == JsonDoc::Kind::Integer || kind() == JsonDoc::Kind::Float;
  }

  bool Bool() const { return node().flag; }
  uint64_t Uint() const { return node().num.u; }
  int64_t Int() const { return node().num.i; }
  // Any number as a double.
  double Number() const;
  // A String's decoded value.
  std::string_view Str() const;
  // The value's text as it stands in the input (a number's literal, an array with its brackets).
  std::string_view Text() const;

  // The members of an array or object in the order of the text, with their keys ("" in an
  // array): f(std::string_view key, JsonValue value).
  template <class F>
  void Each(F f) const {
    for (uint32_t at = node().first; at != 0; at = doc_->nodes_[at].next) {
      const JsonDoc::Node& n = doc_->nodes_[at];
      f(std::string_view(doc_->strings_).substr(n.keyAt, n.keyLen), JsonValue(doc_, at));
    }
  }
  // The member of an object under key; the last one when the key comes more than once.
  std::optional<JsonValue> Find(std::string_view key) const;

 private:
  friend class JsonDoc;
  JsonValue(const JsonDoc* doc, uint32_t at) : doc_(doc), at_(at) {}
  const JsonDoc::Node& node() const { return doc_->nodes_[at_]; }
  const JsonDoc* doc_;
  uint32_t at_;
};

// The JSON text without the white space between its tokens. text must be valid JSON (a value's
// Text): inside strings nothing changes.
std::string CompactJSON(std::string_view text);

}  // namespace ks::apiclient
