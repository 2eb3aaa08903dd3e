// The judgement of one directory on the way to a program's directory on Windows, from its security
// descriptor alone: who owns it, and what its access list lets other accounts do to it. The walk
// that opens each directory and asks this is OpenPrivateDir (fsops.h).
//
// Windows only: include it after nothing that must not see <windows.h>.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace ks::provider::file::platform {

// Where a directory stands on the way to the program's directory.
enum class DirPlace {
  kRoot,      // the volume's root, with the way going on below it
  kAncestor,  // any other directory with the way going on below it
  kLink,      // a reparse point (junction, symbolic link) on the way, before it is followed
  kTarget,    // the program's directory itself
  kFile,      // a file in it whose contents decide what the program does, judged as kTarget
};

// SYSTEM, the Administrators, TrustedInstaller, or self (the running user; may be null).
bool TrustedAccount(PSID sid, PSID self);

// The account as SID text ("S-1-5-32-545"), "an unknown account" when it cannot be written.
std::string AccountText(PSID sid);

// The account the process runs as (its token's user, a SID); empty when it cannot be read.
const std::vector<BYTE>& ProcessUser();

// Refuses the directory called name, with sd its owner and access list, where it stands at place,
// for self the running user (a file at kFile, each text then saying "file" for "directory"):
//   - the owner must be trusted (TrustedAccount): "directory %s is owned by %s, not by SYSTEM, the
//     Administrators or the running user"; a link must be owned by SYSTEM, the Administrators or
//     TrustedInstaller, not the running user: "reparse point %s is owned by %s, not by SYSTEM, the
//     Administrators or TrustedInstaller";
//   - no allow entry that applies to the directory itself (not inherit-only) may give another
//     account a right that changes the way: "directory %s is writable by others (%s)" with the
//     first such account. For the target that is any right to add to it, delete in it, write its
//     attributes, delete or rename it, or change its access list or owner. For an ancestor or a
//     link it is deleting or renaming its entries (FILE_DELETE_CHILD) or itself (DELETE, which
//     renames the entry the way goes through; not asked of a volume's root), changing its access
//     list or owner, and generic write or full control. Others may add entries to an ancestor:
//     what they make is theirs, refused when the way leads through it, and what the program made
//     there no one else can rename, as in a sticky /tmp on Linux. So a volume's root or a folder
//     like ProgramData, where users may create subfolders that their CREATOR OWNER entry gives
//     them alone, is accepted.
// CREATOR OWNER and CREATOR GROUP entries that apply to the directory itself match no one, and
// OWNER RIGHTS entries the owner (judged above). Deny entries are not counted. A missing access
// list lets everyone do anything ("no access list: everyone"); an empty one lets no one.
core::Error JudgeDirAccess(const std::string& name, PSECURITY_DESCRIPTOR sd, PSID self, DirPlace place);

}  // namespace ks::provider::file::platform
