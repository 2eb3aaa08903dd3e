// The download hook of the file provider, sending through the process-wide HTTP transport. It is
// here rather than beside the other file operations because the transport is a library above the
// host layer.
#pragma once

#include <string>

#include "core/hook.h"
#include "provider/file/file.h"

namespace ks::provider::file {

// DownloadFile(uri, directory, pattern, sink): download() of file.h with a copy of the
// process-wide default client given a 600-second time-out, and an idle time-out besides: a body
// that brings no byte for kDownloadIdleTimeout ends the download with "download stalled: no byte
// for 30s" (an error that Is() tethra::ErrTimeout); of a compressed body only the bytes it
// inflates to count, not the compressed ones that inflate to nothing. Redirects follow the
// client's policy, except that one from https to http is refused ("refusing redirect from https
// to http: %s").
// While the transport accepts any certificate ("skip-certs"), the first download of each address
// logs the WARN line "skip-certs is on: the origin of this download is not checked" (later ones
// at DEBUG level).
extern core::Hook<core::Result<Downloaded>(const std::string&, const std::string&, const std::string&, ByteSink)>
    DownloadFile;

// The longest a download's body may go without a byte.
inline constexpr core::Duration kDownloadIdleTimeout = std::chrono::seconds(30);

// The GET that DownloadFile sends, through the given client settings: the overall time-out, and
// the idle one from the answer's head on.
core::Result<std::shared_ptr<HttpResponse>> httpGet(const std::string& uri, core::Duration timeout,
                                                    core::Duration idle = kDownloadIdleTimeout);

}  // namespace ks::provider::file
