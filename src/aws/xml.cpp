// The XML reader.
#include "aws/xml.h"

#include "core/fmt.h"
#include "core/strconv.h"

namespace ks::aws {
namespace {

// Parses a document in one forward pass by recursive descent, with the offset pos_ as the only
// moving state. Document skips what may surround the root, and Element calls itself for each
// child, filling the element it was given. The first error is passed straight up and the caller
// gets no partial tree. This limit bounds the recursion, so deep nesting ends in an error and not
// in an exhausted stack.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  core::Result<XmlElement> Document() {
    if (auto err = Misc()) return {{}, err};
    if (!Peek('<')) return {{}, Fail("no root element")};
    XmlElement root;
    if (auto err = Element(root, 0)) return {{}, err};
    if (auto err = Misc()) return {{}, err};
    // Misc has already skipped trailing blanks and comments, so whatever is left is a second root
    // or stray text.
    if (pos_ != s_.size()) return {{}, Fail("content after the root element")};
    return {root, {}};
  }

 private:
  core::Error Fail(std::string_view what) const { return core::Errorf("XML syntax error at offset %d: %s", pos_, what); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // substr shortens the piece near the end of the input, so a prefix that no longer fits compares
  // unequal and nothing is read past the end.
  bool Starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  void Blank() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) pos_++;
  }
  // On failure pos_ stays put, so the reported offset is where the unclosed markup begins.
  core::Error SkipPast(std::string_view end) {
    size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return Fail("unterminated markup");
    pos_ = at + end.size();
    return {};
  }

  // Blanks, comments and processing instructions outside the root.
  core::Error Misc() {
    for (;;) {
      Blank();
      if (Starts("<?")) {
        if (auto err = SkipPast("?>")) return err;
      } else if (Starts("<!--")) {
        // Comments must be tested before the plain "<!" below, which would otherwise refuse them
        // as declarations.
        if (auto err = SkipPast("-->")) return err;
      } else if (Starts("<!")) {
        return Fail("document type declarations are not accepted");
      } else {
        return {};
      }
    }
  }

  // Reads up to a blank, "/", ">" or "=" and drops the prefix: "ns:Port" gives "Port". The result
  // may be empty, which callers test for.
  std::string Name() {
    size_t start = pos_;
    while (pos_ < s_.size() && std::string_view(" \t\r\n/>=").find(s_[pos_]) == std::string_view::npos) pos_++;
    std::string_view n = s_.substr(start, pos_ - start);
    if (size_t colon = n.rfind(':'); colon != std::string_view::npos) n = n.substr(colon + 1);
    return std::string(n);
  }

  // Expects pos_ on the "&", appends the decoded text to out and leaves pos_ after the ";".
  core::Error Entity(std::string& out) {
    size_t semi = s_.find(';', pos_);
    // At most 11 characters may stand between "&" and ";", so a bare "&" is not paired with a
    // distant semicolon.
    if (semi == std::string_view::npos || semi - pos_ > 12) return Fail("bad entity");
    std::string_view e = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "amp") out += '&';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (!e.empty() && e[0] == '#') {
      bool hex = e.size() > 1 && (e[1] == 'x' || e[1] == 'X');
      // "&#x41;" is read as hex 41, which is 65, and comes out as "A"; "&#65;" gives the same in
      // decimal.
      auto [cp, err] = core::ParseUint(e.substr(hex ? 2 : 1), hex ? 16 : 10, 32);
      if (err || cp == 0 || cp > 0x10FFFF) return Fail("bad character reference");
      // The rune named, as the \U escape of a quoted text gives it (which also refuses surrogates).
      auto [text, uerr] = core::Unquote(core::Sprintf("\"\\U%08x\"", cp));
      if (uerr) return Fail("bad character reference");
      out += text;
    } else {
      return Fail("unknown entity");
    }
    return {};
  }

  // Expects pos_ on the "<" of the start tag and, on success, leaves it just after the element's
  // end, so the parent's loop can carry on from there.
  core::Error Element(XmlElement& el, int depth) {
    // The root has depth 0, so 65 levels are accepted and the 66th is refused.
    if (depth > kMaxDepth) return Fail("nested too deeply");
    pos_++;  // '<'
    el.Name = Name();
    if (el.Name.empty()) return Fail("element without a name");
    // Attributes: name="value" or name='value', read past.
    for (;;) {
      Blank();
      if (pos_ >= s_.size()) return Fail("unterminated start tag");
      if (Starts("/>")) {
        pos_ += 2;
        return {};
      }
      if (Peek('>')) {
        pos_++;
        break;
      }
      if (Name().empty()) return Fail("bad attribute");
      Blank();
      if (!Peek('=')) return Fail("attribute without a value");
      pos_++;
      Blank();
      if (!Peek('"') && !Peek('\'')) return Fail("unquoted attribute value");
      // The search is for the same quote that opened the value, so the other kind, or a ">", may
      // appear inside it.
      size_t close = s_.find(s_[pos_], pos_ + 1);
      if (close == std::string_view::npos) return Fail("unterminated attribute value");
      pos_ = close + 1;
    }
    for (;;) {
      if (pos_ >= s_.size()) return Fail(core::Sprintf("element <%s> not closed", el.Name));
      char c = s_[pos_];
      if (c == '&') {
        if (auto err = Entity(el.Text)) return err;
      } else if (c != '<') {
        // Blanks are kept, and text around children is joined: "a<b/>c" gives "ac". Readers of
        // numbers and flags have to trim.
        el.Text += c;
        pos_++;
      } else if (Starts("</")) {
        pos_ += 2;
        std::string end = Name();
        Blank();
        // Both names have lost their prefixes by now, so only the local parts are compared.
        if (end != el.Name || !Peek('>')) return Fail(core::Sprintf("element <%s> closed by </%s>", el.Name, end));
        pos_++;
        return {};
      } else if (Starts("<!--")) {
        if (auto err = SkipPast("-->")) return err;
      } else if (Starts("<![CDATA[")) {
        // 9 is the length of "<![CDATA[" and the 3 below that of "]]>". For "<![CDATA[a&b]]>" at
        // offset 0, start is 9 and pos_ ends at 15, so 3 characters are copied, without entity
        // decoding.
        size_t start = pos_ + 9;
        if (auto err = SkipPast("]]>")) return err;
        el.Text.append(s_.substr(start, pos_ - 3 - start));
      } else if (Starts("<?")) {
        if (auto err = SkipPast("?>")) return err;
      } else if (Starts("<!")) {
        return Fail("unexpected declaration");
      } else {
        // The child is filled in place. The reference stays valid because this vector does not
        // grow until the call returns.
        el.Children.emplace_back();
        if (auto err = Element(el.Children.back(), depth + 1)) return err;
      }
    }
  }

  // A view, not a copy: the document's text must outlive the reader. The finished tree owns its
  // strings.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const XmlElement* XmlElement::Child(std::string_view name) const {
  for (const auto& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

std::string XmlElement::ChildText(std::string_view name) const {
  const XmlElement* c = Child(name);
  return c ? c->Text : "";
}

core::Result<XmlElement> ParseXml(std::string_view document) { return Reader(document).Document(); }

}  // namespace ks::aws
