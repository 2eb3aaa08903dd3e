// The download hook of a build without the HTTP transport: every download fails, nothing is made.
#include "core/error.h"
#include "provider/download/download.h"

namespace ks::provider::file {

core::Hook<core::Result<Downloaded>(const std::string&, const std::string&, const std::string&, ByteSink)>
    DownloadFile{[](const std::string&, const std::string&, const std::string&, ByteSink) -> core::Result<Downloaded> {
      return {{}, core::Error::New("downloads need the HTTP transport, which this build lacks")};
    }};

}  // namespace ks::provider::file
