/*
 * Builds error texts from Windows system error codes and sorts those codes into the sentinels that
 * callers test with Is(), so that callers need no Windows codes of their own.
 */
#include <windows.h>

#include "provider/file/path_error.h"
#include "provider/file/platform_file.h"
#include "w32/binding.h"

namespace ks::provider::file {

namespace {

core::Error Classified(std::string message, uint32_t code) {
  switch (code) {
    // A missing directory on the way counts as a missing name too, just as ENOENT covers both on
    // Linux.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return core::Error::Wrap(std::move(message), ErrNotExist);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return core::Error::Wrap(std::move(message), ErrExist);
    case ERROR_NOT_SAME_DEVICE: return core::Error::Wrap(std::move(message), ErrCrossDevice);
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return core::Error::Wrap(std::move(message), ErrNoResources);
    // Other codes, such as ERROR_ACCESS_DENIED, keep their text but get no sentinel.
    default: return core::Error::New(std::move(message));
  }
}

}  // namespace

core::Error PathError(const std::string& op, const std::string& name, uint32_t code) {
  return Classified(op + " " + name + ": " + w32::SystemErrorText(code), code);
}

core::Error LinkError(const std::string& op, const std::string& from, const std::string& to, uint32_t code) {
  return Classified(op + " " + from + " " + to + ": " + w32::SystemErrorText(code), code);
}

}  // namespace ks::provider::file
