// The flat JSON document: nlohmann's lexer and parser drive a builder of our own through their
// event interface (both are iterative), and the builder finds each value's place in the text.
#include "api-client/json_doc.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/fmt.h"
#include "tethra/conn.h"

namespace ks::apiclient {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string token that begins at text[at] (its opening quote): just past its closing
// quote. The lexer has already accepted the token.
size_t JsonStringEnd(std::string_view text, size_t at) {
  size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

size_t JsonNumberEnd(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '-' || text[i] == '+' ||
                             text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
    i++;
  }
  return i;
}

// The syntax error of a parse failure at the position, without the library's prefix; a value
// cut short is "unexpected EOF". The library's text may hold the whole token it read last ("...;
// last read: '<token>'", at its end or before "; expected <what>"), a text of the answer: shown as
// texts from outside are.
core::Error JsonSyntaxError(const std::string& what, size_t position, size_t length) {
  if (position >= length + 1) return tethra::ErrUnexpectedEOF;
  auto at = what.find("] ");
  std::string_view text = at == std::string::npos ? std::string_view(what) : std::string_view(what).substr(at + 2);
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t token = text.find(kLastRead);
  if (token == std::string_view::npos) return core::Error::New("invalid JSON: " + std::string(text));
  const size_t begin = token + kLastRead.size();
  size_t end = text.rfind("'; expected ");
  if (end == std::string_view::npos || end < begin) end = text.back() == '\'' ? text.size() - 1 : std::string_view::npos;
  if (end == std::string_view::npos || end < begin) return core::Error::New("invalid JSON: " + std::string(text));
  const std::string_view read = text.substr(begin, end - begin);
  const std::string shown = core::Shown(read);
  if (shown == read) return core::Error::New("invalid JSON: " + std::string(text));
  return core::Error::New("invalid JSON: " + std::string(text.substr(0, begin - 1)) + shown +
                          std::string(text.substr(end + 1)));
}

}  // namespace

// Receives the parser's events in the order of the text. The parser reports no positions, so the
// builder keeps its own: the end of the last token it was told of. The next value begins at the
// first byte after it that is neither white space nor a "," or ":" (which the parser checked),
// and a scalar's end follows from its first byte.
class JsonDocBuilder {
 public:
  using Json = nlohmann::json;
  using Node = JsonDoc::Node;
  using Kind = JsonDoc::Kind;

  JsonDocBuilder(JsonDoc& doc, std::string_view text) : doc_(doc), text_(text) {
    // The lexer skips a byte order mark at the start.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") cursor_ = 3;
  }

  core::Error err;

  bool null() { return Scalar(Kind::Null, 4); }
  bool boolean(bool v) {
    Node& n = Add(Kind::Bool, v ? 4 : 5);
    n.flag = v;
    return true;
  }
  bool number_integer(Json::number_integer_t v) {
    Number(Kind::Integer).num.i = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Number(Kind::Unsigned).num.u = v;
    return true;
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    Number(Kind::Float).num.f = v;
    return true;
  }
  bool string(Json::string_t& v) {
    size_t begin = Begin();
    Node& n = Add(Kind::String, JsonStringEnd(text_, begin) - begin);
    Store(v, n.strAt, n.strLen);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }  // only in binary formats
  bool key(Json::string_t& k) {
    cursor_ = JsonStringEnd(text_, Begin());
    Store(k, keyAt_, keyLen_);
    return true;
  }
  bool start_object(size_t) { return Open(Kind::Object); }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(Kind::Array); }
  bool end_array() { return Close(); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    err = JsonSyntaxError(ex.what(), position, text_.size());
    return false;
  }

 private:
  struct OpenContainer {
    uint32_t node, last;  // the container and its last member so far (0: none)
  };

  size_t Begin() const {
    size_t i = cursor_;
    while (i < text_.size() && (IsJsonSpace(text_[i]) || text_[i] == ',' || text_[i] == ':')) i++;
    return i;
  }

  // A new value of the given length at the next place, linked into the open container.
  Node& Add(Kind kind, size_t length) {
    auto at = static_cast<uint32_t>(doc_.nodes_.size());
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.begin = static_cast<uint32_t>(Begin());
    n.end = static_cast<uint32_t>(n.begin + length);
    cursor_ = n.end;
    if (!open_.empty()) {
      OpenContainer& o = open_.back();
      if (o.last == 0) doc_.nodes_[o.node].first = at;
      else doc_.nodes_[o.last].next = at;
      o.last = at;
      if (doc_.nodes_[o.node].kind == Kind::Object) {
        n.keyAt = keyAt_;
        n.keyLen = keyLen_;
      }
    }
    return n;
  }
  bool Scalar(Kind kind, size_t length) {
    Add(kind, length);
    return true;
  }
  Node& Number(Kind kind) {
    size_t begin = Begin();
    return Add(kind, JsonNumberEnd(text_, begin) - begin);
  }
  bool Open(Kind kind) {
    if (open_.size() >= kMaxJSONDepth) {
      err = core::Error::New("invalid JSON: exceeded max depth");
      return false;
    }
    Add(kind, 1);
    open_.push_back({static_cast<uint32_t>(doc_.nodes_.size() - 1), 0});
    return true;
  }
  bool Close() {
    size_t i = cursor_;
    while (i < text_.size() && IsJsonSpace(text_[i])) i++;
    cursor_ = i + 1;  // past the bracket
    doc_.nodes_[open_.back().node].end = static_cast<uint32_t>(cursor_);
    open_.pop_back();
    return true;
  }
  void Store(const std::string& s, uint32_t& at, uint32_t& len) {
    at = static_cast<uint32_t>(doc_.strings_.size());
    len = static_cast<uint32_t>(s.size());
    doc_.strings_ += s;
  }

  JsonDoc& doc_;
  std::string_view text_;
  size_t cursor_ = 0;
  std::vector<OpenContainer> open_;
  uint32_t keyAt_ = 0, keyLen_ = 0;
};

core::Error JsonDoc::Parse(std::string_view text) {
  nodes_.clear();
  strings_.clear();
  text_ = text;
  // Places are 32-bit: far more than the largest answer taken (see kMaxAnswerBytes).
  if (text.size() >= std::numeric_limits<uint32_t>::max() / 2) return core::Error::New("invalid JSON: text too long");
  JsonDocBuilder b(*this, text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &b, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    b.err = core::Error::New(std::string("invalid JSON: ") + e.what());
  }
  if (ok && !b.err) return {};
  nodes_.clear();
  strings_.clear();
  return b.err ? b.err : core::Error::New("invalid JSON");
}

JsonValue JsonDoc::Root() const { return JsonValue(this, 0); }

double JsonValue::Number() const {
  switch (kind()) {
    case JsonDoc::Kind::Unsigned: return static_cast<double>(node().num.u);
    case JsonDoc::Kind::Integer: return static_cast<double>(node().num.i);
    default: return node().num.f;
  }
}

std::string_view JsonValue::Str() const { return std::string_view(doc_->strings_).substr(node().strAt, node().strLen); }

std::string_view JsonValue::Text() const { return doc_->text_.substr(node().begin, node().end - node().begin); }

std::optional<JsonValue> JsonValue::Find(std::string_view key) const {
  std::optional<JsonValue> found;
  Each([&](std::string_view k, JsonValue v) {
    if (k == key) found = v;
  });
  return found;
}

std::string CompactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t end = JsonStringEnd(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!IsJsonSpace(text[i])) out += text[i];
      i++;
    }
  }
  return out;
}

}  // namespace ks::apiclient
