/*
 * Parses a release text into numbers, compares them with the platform's minimum and keeps both the
 * release and the verdict for the whole process. The verdict is an atomic stored after releaseMu
 * is let go, so a reader may briefly see a new release with the old verdict. The fork lock shares
 * nothing with them.
 */
#include "sys/kernel/kernel.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/strconv.h"
#include "core/strings.h"

namespace ks::kernel {

namespace {

std::mutex forkMu;

// Release is written by SetRelease, possibly while others read it.
std::mutex releaseMu;
version release;
std::atomic<bool> supported{false};

}  // namespace

// Without the trim, 6.1 would be a proper prefix of 6.1.0 and count as older than it.
version::version(std::vector<uint64_t> parts) : parts_(std::move(parts)) {
  while (!parts_.empty() && parts_.back() == 0) parts_.pop_back();
}

bool version::OlderThan(const version& other) const {
  const size_t n = std::min(parts_.size(), other.parts_.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as numbers, not text: 3.9 is older than 3.10 because 9 < 10.
    if (parts_[i] != other.parts_[i]) return parts_[i] < other.parts_[i];
  }
  return parts_.size() < other.parts_.size();
}

std::string version::String() const {
  std::string out;
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i > 0) out += '.';
    out += core::FormatUint(parts_[i]);
  }
  return out;
}

version newVersion(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  // "5.15.0-91-generic" leaves "5.15.0", which ends as the version 5.15.
  std::string_view lead = text.substr(0, n);
  while (!lead.empty() && lead.back() == '.') lead.remove_suffix(1);
  std::vector<uint64_t> parts;
  for (const std::string& piece : core::Split(lead, ".")) {
    auto [v, err] = core::ParseUint(piece, 10, 64);
    if (err) return version();
    parts.push_back(v);
  }
  return version(std::move(parts));
}

version MinimumRelease() { return newVersion(platform::kMinimumRelease); }

void SetRelease(std::string_view text) {
  version v = newVersion(text);
  // A text that does not parse gives the empty version, a prefix of the minimum, and so counts as
  // unsupported.
  const bool ok = !v.OlderThan(MinimumRelease());
  {
    std::lock_guard<std::mutex> lock(releaseMu);
    release = std::move(v);
  }
  supported.store(ok);
}

version Release() {
  std::lock_guard<std::mutex> lock(releaseMu);
  return release;
}

bool Supported() { return supported.load(); }

void ForkLock() { forkMu.lock(); }

void ForkUnlock() { forkMu.unlock(); }

}  // namespace ks::kernel
