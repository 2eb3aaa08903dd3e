/*
 * Defines the sentinels that the platform's errors wrap, and the text form of a file mode.
 */
#include "provider/file/platform_file.h"

namespace ks::provider::file {

const core::Error ErrEOF = core::Error::Sentinel("EOF");
const core::Error ErrNotExist = core::Error::Sentinel("file does not exist");
const core::Error ErrExist = core::Error::Sentinel("file already exists");
const core::Error ErrCrossDevice = core::Error::Sentinel("invalid cross-device link");
const core::Error ErrNoResources = core::Error::Sentinel("out of system resources");
const core::Error ErrRefusedFile = core::Error::Sentinel("refused");

// Just the message is carried over, so a sentinel that judged wrapped is dropped.
core::Error Refused(const core::Error& judged) { return core::Error::Wrap(judged.message(), ErrRefusedFile); }

std::string ModeString(FileMode m) {
  static constexpr const char kTypeLetters[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; kTypeLetters[i] != '\0'; ++i) {
    // Letter i stands for bit 31 - i, from d at bit 31 to ? at bit 19, so the string's order must
    // match the kMode constants.
    if ((m & (1u << (31 - i))) != 0) out += kTypeLetters[i];
  }
  // Several letters can precede the permissions: kModeDevice | kModeCharDevice | 0600 gives
  // "Dcrw-------".
  if (out.empty()) out = "-";
  static constexpr const char kPermLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) != 0 ? kPermLetters[i] : '-';
  return out;
}

}  // namespace ks::provider::file
