/*
 * Tallies failures by their exact text in one map shared under a lock, until a summary takes the
 * tallies away.
 */
#include "supervisor/instance/failures.h"

#include <map>
#include <mutex>

#include "log/log.h"

namespace ks::supervisor::instance {

namespace {

std::mutex failuresMu;
std::map<std::string, int>* counted = new std::map<std::string, int>();  // never destroyed

}  // namespace

bool NoteFailure(const std::string& text) {
  std::lock_guard<std::mutex> lock(failuresMu);
  return ++(*counted)[text] <= kSaidInFull;
}

void SayFailureSummary() {
  std::map<std::string, int> said;
  {
    std::lock_guard<std::mutex> lock(failuresMu);
    // Swapping leaves an empty map for new failures and lets the logging run without the lock.
    said.swap(*counted);
  }
  for (const auto& [text, n] : said) {
    // Eight failures of one text give "3 more".
    if (n > kSaidInFull) log::Printf("%d more instance(s) could not start: %s", n - kSaidInFull, text);
  }
}

}  // namespace ks::supervisor::instance
