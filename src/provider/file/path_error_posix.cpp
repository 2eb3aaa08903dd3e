/*
 * Turns an errno value into an error with readable text and, for some codes, a sentinel that
 * callers test with Is(). Both general builders send their text and code through one classifier,
 * and the open variant adds the refusal of a link on top.
 */
#include <cerrno>
#include <cstring>

#include "provider/file/path_error.h"
#include "provider/file/platform_file.h"

namespace ks::provider::file {

namespace {

core::Error Classified(std::string message, uint32_t code) {
  switch (code) {
    case ENOENT: return core::Error::Wrap(std::move(message), ErrNotExist);
    case EEXIST: return core::Error::Wrap(std::move(message), ErrExist);
    case EXDEV: return core::Error::Wrap(std::move(message), ErrCrossDevice);
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS: return core::Error::Wrap(std::move(message), ErrNoResources);
    default: return core::Error::New(std::move(message));
  }
}

// The reason in the lower-case form the program's messages use ("no such file or directory").
std::string Reason(uint32_t code) {
  char buf[256];
  // The GNU strerror_r may return a text that lies outside buf, so its result is read and not buf.
  std::string text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  // Two leading capitals are taken for an acronym and kept, while "No such file" becomes "no such
  // file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

core::Error PathError(const std::string& op, const std::string& name, uint32_t code) {
  return Classified(op + " " + name + ": " + Reason(code), code);
}

core::Error LinkError(const std::string& op, const std::string& from, const std::string& to, uint32_t code) {
  return Classified(op + " " + from + " " + to + ": " + Reason(code), code);
}

core::Error OpenError(const std::string& name, int flag, int err) {
  // ELOOP gets no sentinel here, so without kONoFollow a chain of too many links stays a plain
  // error.
  core::Error e = PathError("open", name, static_cast<uint32_t>(err));
  // The link itself, refused as kONoFollow asks.
  if (err == ELOOP && (flag & kONoFollow) != 0) return Refused(e);
  return e;
}

}  // namespace ks::provider::file
