#include "app/config/config_file.h"

#include "config/config.h"
#include "core/fmt.h"
#include "provider/file/file.h"

namespace ks::app::config {

namespace file = provider::file;

core::Result<std::string> ReadConfigFile(const std::string& path) {
  auto [f, err] = file::OpenTrusted(path);
  if (err) {
    // Refused only when it is a file whose bytes could have been read: what the system keeps from
    // the program (missing, not for this user) or what holds no file's bytes (a directory) is no
    // file to take, as without the judgement.
    auto [plain, perr] = file::OpenFile(path, file::kORdonly | file::kONonblock, 0, 0);
    if (perr) return {"", perr.cause() ? perr.cause() : perr};  // "open <path>: <why>"
    auto [info, serr] = plain->Stat();
    plain->Close();
    if (!serr && !info.IsRegular()) return {"", core::Errorf("read %s: not a regular file", path)};
    return {"", core::Error::Wrap(core::Sprintf("refusing configuration file %s: %s", path, err.message()),
                                  ::ks::config::ErrUntrustedFile)};
  }
  std::string contents;
  char buf[16384];
  for (;;) {
    auto [n, rerr] = f->Read(buf, sizeof buf);
    contents.append(buf, n);
    if (rerr.Is(file::ErrEOF)) break;
    if (rerr) {
      f->Close();
      return {"", rerr};
    }
  }
  f->Close();
  return {std::move(contents), {}};
}

}  // namespace ks::app::config
