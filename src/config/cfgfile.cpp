// JSON configuration files: one object whose members are option names.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "config/config.h"
#include "config/flagset.h"
#include "core/fmt.h"
#include "core/strconv.h"

namespace ks::config {
namespace {

// The system's text for errno, in lower case as the program's error texts are.
std::string ErrnoText(int e) {
  if (e == 0) e = EIO;
  std::string text = std::error_code(e, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// A member's value as an option text: strings unchanged, numbers in the shortest decimal form
// (1e+06 from one million up, since every JSON number is read as a double), booleans as
// "true"/"false", null as "<nil>", arrays and objects as their JSON text.
std::string MemberText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return core::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null: return "<nil>";
    default: return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// The decoder's message without the library's "[json.exception...] " tag.
std::string DecoderText(const std::string& what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

// The file's bytes as they are.
core::Result<std::string> PlainContents(const std::string& path) {
  errno = 0;
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!in) return {"", core::Errorf("open %s: %s", path, ErrnoText(errno))};
  std::string contents;
  char buf[16384];
  errno = 0;
  // A failed read (a directory opened as a file, an I/O error) sets badbit.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    contents.append(buf, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
  if (in.bad()) return {"", core::Errorf("read %s: %s", path, ErrnoText(errno))};
  return {std::move(contents), {}};
}

}  // namespace

const core::Error ErrUntrustedFile = core::Error::Sentinel("untrusted configuration file");

core::Error Config::readFile(const std::string& path) {
  // An explicitly given list must be readable; the default files may be missing. A file that is
  // there but not to be trusted is refused wherever it is named.
  auto [contents, err] = FileContents ? FileContents(path) : PlainContents(path);
  if (err) return flagWasSet("config-file") || err.Is(ErrUntrustedFile) ? err : core::Error();
  // The contents' errors (not JSON, not an object, a bad value) say which file they are in.
  if (core::Error jerr = readJsonBuffer(contents, path)) {
    return core::Error::Wrap(core::Sprintf("%s: %s", path, jerr.message()), jerr);
  }
  return {};
}

core::Error Config::readJsonBuffer(const std::string& contents, const std::string& path) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(contents);
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(DecoderText(e.what()));
  }
  if (!doc.is_object()) {
    return core::Errorf("json: cannot unmarshal %s into an object of options", doc.type_name());
  }
  for (const auto& [name, member] : doc.items()) {
    if (!set_->Lookup(name)) {
      // The member's name is the file's text: quoted and cut.
      if (Warn) Warn(core::Sprintf("%s: member %.200q names no option; ignored", path, name));
      continue;
    }
    if (flagWasSet(name)) continue;
    if (auto err = set_->Set(name, MemberText(member))) return err;
    sources_[name] = kSourceCfgfile;
  }
  return {};
}

}  // namespace ks::config
