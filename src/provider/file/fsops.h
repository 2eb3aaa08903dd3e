// The platform's operations on names that the file provider builds on (fsops_posix.cpp,
// fsops_windows.cpp). Errors are PathError / LinkError texts, or the judgements of a private
// directory below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "provider/file/platform_file.h"

namespace ks::provider::file::platform {

// Opens a directory that only the program can change, for work relative to it (OpenAt, RenameAt).
// With perm other than 0 the missing directories are made on the way, with perm less the write
// bits of group and others.
//
// Linux: the name is walked from the root (a relative name from the working directory's absolute
// name), one directory at a time and never through a name that changed after it was judged. Every
// directory on the way must be owned by the superuser or the running user ("directory %s is owned
// by uid %d, not by uid %d") and not writable by group or others ("directory %s is writable by
// group or others (mode %04o)"); only an ancestor owned by the superuser with the sticky bit (such
// as /tmp) may be writable by all, since no one else can replace what the program made in it. A
// symbolic link on the way must be owned likewise ("symbolic link %s is owned by ..."); its
// target is walked and judged the same way.
//
// Windows: the name is made full (GetFullPathName: a relative one from the working directory)
// and walked from its volume's root, one directory at a time, each opened as itself and held open
// without delete sharing until the walk ends, so that none of them can be renamed or removed
// meanwhile. Each is judged by its owner and access list as JudgeDirAccess says
// (dir_access_windows.h): the directory itself strictly, those above it (the ancestors) for the
// rights to remove or rename what lies below them or to change their access. A reparse point on the
// way (a junction, a symbolic link) is followed only when SYSTEM, the Administrators or
// TrustedInstaller own it and no one else may change it; its target is walked from its own root
// and judged the same way. A missing directory is made only once every one above it was judged,
// with a protected access list that gives full control to SYSTEM and the Administrators and
// nothing else, none inherited from above; nothing is made on a way that was refused.
core::Result<std::shared_ptr<PlatformFile>> OpenPrivateDir(const std::string& dir, uint32_t perm);

// OpenPrivateDir without making anything, the directory closed again.
core::Error CheckPrivateDir(const std::string& dir);

// Opens the last element of name in dir, an open directory of OpenPrivateDir that name lies in
// (name is what the opened file's Name gives). flag and perm as for OsOpenFile; kONoFollow
// refuses a symbolic link at the name.
core::Result<std::shared_ptr<PlatformFile>> OpenAt(PlatformFile& dir, const std::string& name, int flag, uint32_t perm);

// Renames the last element of from to the last element of to, both in dir; an existing target is
// replaced (itself, never what a link there points to).
core::Error RenameAt(PlatformFile& dir, const std::string& from, const std::string& to);

// RenameAt whose outcome survives a loss of power once it returns: Linux: the directory is
// synced after the rename (fsync of dir, which then holds every earlier change of its entries
// too); Windows: the move is written through (MOVEFILE_WRITE_THROUGH).
core::Error RenameDurably(PlatformFile& dir, const std::string& from, const std::string& to);

// Removes the last element of name in dir (a file or a link, never what it points to).
core::Error RemoveAt(PlatformFile& dir, const std::string& name);

// Sets the permission bits of the open file itself, whatever names it has now (Windows: the
// read-only attribute, as Chmod, through a second handle of the same file).
core::Error ChmodOpen(PlatformFile& f, FileMode mode);

// Refuses an open file that is not a regular one ("%s is not a regular file (%s)", the symbolic
// mode), or one that another user owns or anyone else may write to ("file %s is owned by uid %d,
// not by uid %d", "file %s is writable by group or others (mode %04o)"). Windows: the type only.
// A refusal Is(ErrRefusedFile); a status that cannot be read is the system's error.
core::Error JudgeOwnFile(PlatformFile& f);

// JudgeOwnFile, and on Windows the file's owner and access list as well, judged as those of the
// program's own directory are (JudgeDirAccess at DirPlace::kFile: "file %s is owned by ...",
// "file %s is writable by others (%s)").
core::Error JudgeTrustedFile(PlatformFile& f);

core::Error Remove(const std::string& name);
core::Error Rename(const std::string& from, const std::string& to);

}  // namespace ks::provider::file::platform

namespace ks::provider::file::internal {
// Nine random decimal digits, leading zeros kept: the tail of a temporary file's name.
std::string NineDigits();
}  // namespace ks::provider::file::internal
