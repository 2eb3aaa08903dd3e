// The words of an AWS error answer as the program's errors show them. Such an answer is the
// server's text: a server that echoes the request would put the signing key's id there, and the
// errors reach the log and the console. So the text is masked, cut and quoted before it is shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "aws/sigv4.h"

namespace ks::aws {

// The most of an answer's message an error shows.
inline constexpr size_t kMaxShownBytes = 512;

// The message in double quotes with Go's escapes (core::Quote), every stretch that could be a
// credential replaced by "xxxxx" first: the credentials in use, anything shaped like an access
// key id (a run of capitals and digits of 16 or more that begins with "A" and three more
// capitals) and anything shaped like a secret key or a session token (a run of 40 or more base64
// characters, padding aside, holding capitals, small letters and digits). A message longer than kMaxShownBytes
// is cut there, with "..." after the closing quote.
std::string ShownMessage(std::string_view text, const Credentials& creds);

// An error code: unchanged when it is a plain name (letters, digits, ".", "_" and "-", at most 64
// bytes, nothing masked in it), else as ShownMessage shows it.
std::string ShownCode(std::string_view code, const Credentials& creds);

}  // namespace ks::aws
