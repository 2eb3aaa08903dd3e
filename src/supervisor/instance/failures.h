// What instances could not do (start their agents, take their lock files), said at a bounded
// cost however many instances meet the same failure at once (a limit on tasks or descriptors
// refuses them all alike).
//
// An instance says a failure once, when it meets it (again only once the text changes, or after a
// start that worked). Of the instances that meet one text between two summaries, the first
// kSaidInFull say it in full; the others are counted, and the next summary says each count in one
// line: "N more instance(s) could not start: <text>". Safe from any thread.
#pragma once

#include <string>

namespace ks::supervisor::instance {

inline constexpr int kSaidInFull = 5;

// Counts one more instance that met text; whether it says it in full.
bool NoteFailure(const std::string& text);

// Says the count of each text met beyond kSaidInFull since the last summary (the supervisor's
// polls call it), and begins the counts anew.
void SayFailureSummary();

}  // namespace ks::supervisor::instance
