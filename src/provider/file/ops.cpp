// The whole-file operations: copy, move, checksum and the download's file side.
#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/fmt.h"
#include "provider/file/file.h"
#include "provider/file/fsops.h"
#include "sys/kernel/kernel.h"
#include "tethra/url.h"

namespace ks::provider::file {

namespace {

// Copies every byte of from into the writer; the first read or write error ends it.
core::Result<int64_t> CopyAll(File& from, const std::function<core::Error(const char*, size_t)>& put) {
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    auto [n, err] = from.Read(buf.data(), buf.size());
    if (n > 0) {
      if (core::Error werr = put(buf.data(), n)) return {total, werr};
      total += static_cast<int64_t>(n);
    }
    if (err.Is(ErrEOF)) return {total, {}};
    if (err) return {total, err};
  }
}

core::Error WriteTo(File& to, const char* data, size_t n) {
  auto [put, err] = to.Write(data, n);
  return err;
}

std::string TempBeside(const std::string& target) {
  const std::filesystem::path p(target);
  return (p.parent_path() / ("." + p.filename().string() + ".tmp-")).string();
}

// How a copy makes, finishes, renames and drops its new file beside the target.
struct Beside {
  std::function<core::Result<std::shared_ptr<PlatformFile>>(const std::string& name)> create;  // exclusively
  std::function<core::Error(PlatformFile& f, const std::string& name)> finish;  // before the close
  std::function<core::Error(const std::string& from, const std::string& to)> rename;
  std::function<void(const std::string& name)> remove;
};

// Writes a new file beside target (fill gives its bytes), which is renamed over it once complete:
// a failed write never leaves a truncated target, and a running executable is replaced rather
// than rewritten.
core::Error FillBeside(const std::string& target, const Beside& how, const std::function<core::Error(File&)>& fill) {
  const std::string prefix = TempBeside(target);
  std::shared_ptr<osFile> dst;
  std::string tmpName;
  core::Error openErr;
  for (int attempt = 0; attempt < kTempAttempts && !dst; ++attempt) {
    tmpName = prefix + internal::NineDigits();
    auto [f, oerr] = how.create(tmpName);
    if (!oerr) {
      dst = std::make_shared<osFile>(std::move(f));
      break;
    }
    openErr = oerr;
    if (!oerr.Is(ErrExist)) return oerr;
  }
  if (!dst) return openErr;
  core::Error cerr = fill(*dst);
  if (!cerr) cerr = how.finish(dst->OsFile(), tmpName);
  core::Error closeErr = dst->Close();
  if (!cerr) cerr = closeErr;
  if (!cerr) cerr = how.rename(tmpName, target);
  if (cerr) {
    how.remove(tmpName);
    return cerr;
  }
  return {};
}

// FillBeside with the rest of src.
core::Error CopyBeside(File& src, const std::string& target, const Beside& how) {
  return FillBeside(target, how, [&](File& dst) {
    return CopyAll(src, [&](const char* d, size_t n) { return WriteTo(dst, d, n); }).err;
  });
}

// Runs fill with the steps of a new file beside target in target's directory, which must be
// private (OpenPrivateDir; held open meanwhile): made exclusively, never through a link, with
// mode, synced, and renamed over target within that directory (durably: RenameDurably).
core::Error InPrivateDir(const std::string& target, FileMode mode, bool durable,
                         const std::function<core::Error(const Beside&)>& fill) {
  kernel::ForkGuard forkLock;
  auto [dir, derr] = platform::OpenPrivateDir(std::filesystem::path(target).parent_path().string(), 0);
  if (derr) return derr;
  struct Closer {
    PlatformFile& f;
    ~Closer() { f.Close(); }
  } closeDir{*dir};
  return fill({[&](const std::string& name) {
                 return platform::OpenAt(*dir, name, kOWronly | kOCreate | kOExcl | kONoFollow, mode & kModePerm);
               },
               [&](PlatformFile& f, const std::string&) {
                 if (core::Error err = platform::ChmodOpen(f, mode & kModePerm)) return err;
                 return f.Sync();
               },
               [&](const std::string& from, const std::string& to) {
                 return durable ? platform::RenameDurably(*dir, from, to) : platform::RenameAt(*dir, from, to);
               },
               [&](const std::string& name) { platform::RemoveAt(*dir, name); }});
}

core::Error copyFile(const std::string& source, const std::string& target) {
  // Non-blocking, so that a named pipe or a device is judged instead of waited on.
  auto [src, err] = OpenFile(source, kORdonly | kONonblock, 0, 0);
  if (err) return err;
  struct Closer {
    File& f;
    ~Closer() { f.Close(); }
  } closeSrc{*src};
  auto [info, serr] = src->Stat();
  if (serr) return serr;
  if (!info.IsRegular()) return core::Errorf("unable to copy non-regular file (%s)", ModeString(info.mode));
  const FileMode mode = info.mode & kModePerm;
  return CopyBeside(*src, target,
                    {[&](const std::string& name) -> core::Result<std::shared_ptr<PlatformFile>> {
                       auto [f, oerr] = OpenFile(name, kOWronly | kOCreate | kOExcl | kONoFollow, mode, 0);
                       if (oerr) return {nullptr, oerr};
                       return {f->platform(), {}};
                     },
                     // The created file's mode was narrowed by the process's mask; the target
                     // gets the source's bits.
                     [&](PlatformFile& f, const std::string&) { return platform::ChmodOpen(f, mode); },
                     [&](const std::string& from, const std::string& to) { return RenameFile(from, to); },
                     [](const std::string& name) { RemoveFile(name); }});
}

core::Error installFile(File& source, const std::string& target, FileMode mode) {
  return InPrivateDir(target, mode, false, [&](const Beside& how) {
    if (core::Error err = source.Seek(0, 0).err) return err;
    return CopyBeside(source, target, how);
  });
}

core::Error moveFile(const std::string& source, const std::string& target) {
  core::Error err = RenameFile(source, target);
  if (!err) return {};
  if (!err.Is(ErrCrossDevice)) return err;
  if (core::Error cerr = CopyFile(source, target)) return cerr;
  RemoveFile(source);
  return {};
}

core::Result<std::vector<uint8_t>> sum(const std::string& name, core::Hasher& hasher) {
  auto [f, err] = OpenFile(name, kORdonly, 0, 0);
  if (err) return {{}, err};
  auto digest = SumOpen(*f, hasher);
  f->Close();
  return digest;
}

core::Result<std::vector<uint8_t>> sumOwned(const std::string& name, core::Hasher& hasher,
                                            std::shared_ptr<File>* opened) {
  auto [f, err] = OpenOwned(name);
  if (err) return {{}, err};
  auto digest = SumOpen(*f, hasher);
  if (digest.err || opened == nullptr) {
    f->Close();
  } else {
    *opened = std::move(f);
  }
  return digest;
}

}  // namespace

core::Hook<core::Error(const std::string&, const std::string&)> CopyFile{copyFile};

core::Error WriteFileDurably(const std::string& target, std::string_view data, FileMode mode) {
  return InPrivateDir(target, mode, true, [&](const Beside& how) {
    return FillBeside(target, how, [&](File& dst) { return WriteTo(dst, data.data(), data.size()); });
  });
}
core::Hook<core::Error(const std::string&, const std::string&)> MoveFile{moveFile};
core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&)> SumFile{sum};
core::Hook<core::Error(File&, const std::string&, FileMode)> InstallFile{installFile};
core::Hook<core::Result<std::vector<uint8_t>>(const std::string&, core::Hasher&, std::shared_ptr<File>*)> SumOwnedFile{
    sumOwned};

core::Result<std::vector<uint8_t>> SumOpen(File& f, core::Hasher& hasher) {
  auto [n, rerr] = CopyAll(f, [&](const char* d, size_t len) {
    hasher.Update(d, len);
    return core::Error();
  });
  if (rerr) return {{}, rerr};
  return {hasher.Digest(), {}};
}

core::Result<Downloaded> download(const std::string& uri, const std::string& dir, const std::string& pattern,
                                  const ByteSink& sink, const HttpGet& get, int64_t limit) {
  auto [f, err] = temp(dir, pattern);
  if (err) return {{}, err};
  // No partial download is left behind: every failure closes and removes the file, and so does an
  // exception that leaves this function (a panic that a caller recovers).
  struct removal {
    std::shared_ptr<File> f;
    bool kept = false;
    ~removal() {
      if (kept) return;
      const std::string name = f->Name();
      f->Close();
      RemoveFile(name);
    }
  } guard{f};
  auto fail = [](core::Error e) -> core::Result<Downloaded> { return {{}, std::move(e)}; };
  auto [resp, gerr] = get(uri, kDownloadTimeout);
  if (gerr) return fail(gerr);
  if (resp->status != 200) {
    return fail(core::Errorf("got status %d for uri %s", resp->status, core::Shown(tethra::RedactText(uri))));
  }
  if (resp->contentLength >= 0 && resp->contentLength < limit) limit = resp->contentLength;
  auto tooLong = [&] {
    const int64_t gib = int64_t{1} << 30;
    std::string text = limit % gib == 0 && limit > 0 ? core::Sprintf("%d GiB", limit / gib)
                                                     : core::Sprintf("%d bytes", limit);
    return core::Error::Wrap(core::Sprintf("download body exceeds the limit of %s", text), ErrDownloadTooLarge);
  };
  if (std::max(resp->contentLength, resp->statedLength) > limit) return fail(tooLong());
  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    auto [n, rerr] = resp->body(buf.data(), buf.size());
    if (static_cast<int64_t>(n) > limit - total) return fail(tooLong());
    if (n > 0) {
      if (sink) sink(buf.data(), n);
      if (core::Error werr = WriteTo(*f, buf.data(), n)) {
        return fail(core::Error::Wrap(werr.message(), ErrDownloadNotWritten));
      }
      total += static_cast<int64_t>(n);
    }
    if (rerr.Is(ErrEOF)) break;
    if (rerr) return fail(rerr);
  }
  guard.kept = true;
  return {{f, total}, {}};
}

}  // namespace ks::provider::file
