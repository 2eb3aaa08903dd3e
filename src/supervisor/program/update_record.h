// The record of a coordinated update in the install directory, and what a start does with one
// that the process's end (a kill, a loss of power) left there.
//
// Disk layout:
//   <AgentInstallDir>/update.record   mode 0600, owned and judged as the executables beside it
//                                     (provider::file::OpenOwned). Written durably
//                                     (WriteFileDurably) before the update's first backup, and
//                                     again with its commit before any backup is removed; removed
//                                     once the update is rolled back or its backups are gone.
//   <AgentInstallDir>/.update.record.tmp-<digits>  a write of the record in progress
//
// Text, lines ending in "\n":
//   ks-steward update record 1
//   installing | committed
//   <program name> <checksum text of the release the update installs>     one per program
//
// While an installing record lies there no program it names may keep its new executable: at the
// next start each is put back from its backup. While a committed record lies there every
// program it names keeps its new executable: each backup goes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "checksum/checksum.h"
#include "core/error.h"
#include "supervisor/program/program.h"

namespace ks::supervisor::program {

struct UpdateRecord {
  bool committed = false;
  // (program name, checksum text of its new release), in the update's order.
  std::vector<std::pair<std::string, std::string>> programs;

  friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

// <installDir>/update.record
std::string UpdateRecordPath(const std::string& installDir);

// Writes the record durably: once this returns, a loss of power leaves this record, never the
// one before or a part of it.
core::Error WriteUpdateRecord(const std::string& installDir, const UpdateRecord& record);

// The record in installDir; none when there is none. A file that breaks the install directory's
// rules (a link, another user's, writable by others) or is not a record of this form is an error,
// and counts as no record.
core::Result<std::optional<UpdateRecord>> ReadUpdateRecord(const std::string& installDir);

// What a start found and did (FinishInterruptedUpdate).
struct FinishedUpdate {
  // The cached files of the record's releases: kept by the download directory's clean-up, so
  // that the update can be done again without fetching them.
  std::vector<std::string> cached;
  // A committed update's backups that could not be removed yet (Windows: the release before
  // still runs from one): the record stays until RemoveCommittedBackups removes them.
  bool backupsLeft = false;
};

// At a start, before any program record of the agents named is made: finishes the update that a
// record in the install directory tells of, for the programs of known only (each other program it
// names is said to be dropped).
//   installing: each program's backup ("<exe>.bak") is put back over its executable (mode 0700, set
//     on the backup itself), "rolled back %s to its release before the interrupted update"; a
//     backup refused as not the program's own (a link, another user's, one others may write to,
//     one with other names) is said and removed, never followed. A program without a backup whose
//     executable holds the update's release has it removed (it was installed where there was
//     none), "removed %s of the interrupted update"; one whose executable is absent or of another
//     release had not been installed; one whose executable cannot be read as its own is said to
//     be dropped. Then the record goes, unless a step failed for another reason than a missing
//     file (a file mounted over or held open, a mode that cannot be set, a read-only or failing
//     disk; a WARN names it): the record and the files stay for the next start, and the update is
//     kept in this process too (KeptInterruptedUpdate) until every program of it is done. While its
//     programs are at a mixed set of releases (some at the record's, some not) its failed steps
//     are tried again with a back-off (RetryInterruptedUpdate), or an update that brings every
//     program of it to the record's release takes it over. When every program is at the record's
//     release (a set of one release, which runs as it is) it is not tried again here: the next
//     start rolls it back, and no update replaces it meanwhile.
//   committed: each backup goes ("removed the backup of %s left by its committed update", DEBUG);
//     the record goes once none is left, "rolled the committed update forward: %s keep their new
//     releases".
// Nothing is done for a record that cannot be read (a WARN says why) nor while the install
// directory is not private. Every step may be done again: a start cut off here finishes the
// same way.
FinishedUpdate FinishInterruptedUpdate(const Config& cfg, const checksum::HashFactory& factory,
                                       const std::vector<std::string>& known);

// An installing update that the start could not finish: its record, the programs whose
// executable holds the record's release, and whether that is every program of it (a set of one
// release, left to the next start).
struct InterruptedUpdate {
  UpdateRecord record;
  std::set<std::string> atNew;
  bool oneRelease = false;
};

// The update that FinishInterruptedUpdate kept in installDir, while a step of it is to be done.
std::optional<InterruptedUpdate> KeptInterruptedUpdate(const std::string& installDir);

// Main loop only, between polls (no install runs meanwhile). While an update is kept, its record
// says it whatever became of the file: one that is gone, that reads otherwise (the order of its
// lines aside) or cannot be read is written again, said in a WARN. The failed steps of a mixed set
// are tried again once its back-off has passed (10 s, doubling with each failure, at most an hour),
// with one WARN per failed attempt that names the failures and the next try; once every step is
// done the record goes ("finished the rollback of the interrupted update: ...").
void RetryInterruptedUpdate(const Config& cfg, const checksum::HashFactory& factory);

// The programs that have agents to run (the supervisor's, whenever its instances change): a
// program of the kept update that has none cannot be part of a mixed set. Until told, every
// program of the update is taken to have some.
void ProgramsInUse(const std::string& installDir, const std::set<std::string>& names);

// Whether the text is to be said of the kept update: not when it was the last said of it (or
// there is none), so that a wait is said once, not at every poll.
bool SayOnceOfInterruptedUpdate(const std::string& installDir, const std::string& text);

// Whether the program may not start now: the kept update names it and the executables of its
// programs that have agents to run are of both sides of it (some at the record's release, some
// not), so that its agents would run one release beside another.
bool HeldByInterruptedUpdate(const std::string& installDir, const std::string& name);

// Whether a later attempt of the kept update changed the program's executable since its record
// last asked: the record reads its executable again then. Each change is told once.
bool TakeRolledBack(const std::string& installDir, const std::string& name);

// An update that brought every program of the kept one to the record's release has committed:
// the kept update is done (its changes not yet told still are).
void ForgetInterruptedUpdate(const std::string& installDir);

// Removes the backups that a committed update's record still names (those that could not go at
// its commit), and the record once none is left. Whether none is left. Does nothing, and gives
// true, when there is no committed record.
bool RemoveCommittedBackups(const Config& cfg);

// Whether the install directory's record names the program (its backup is then the record's to
// put back or remove, not the program record's).
bool NamedByUpdateRecord(const std::string& installDir, const std::string& name);

}  // namespace ks::supervisor::program
