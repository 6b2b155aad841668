// The data folder is its owner's: every file the bot makes in it is readable and writable by the
// bot's user alone, and every folder it makes is that user's alone. The modes are set on each file
// and folder as it is made, never through the process's umask, which belongs to the whole process.
#pragma once
#include "dovaraze/core/context.hpp"

#include <filesystem>

namespace dovaraze {

// A file's mode in the data folder, and a folder's.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Opens `path` with `flags` (which must hold O_CREAT), creating it with kPrivateFileMode whatever
// the umask; a file already there is tightened as keep_private() does. Returns the descriptor, or
// -1 with errno set.
int open_private(const std::filesystem::path& path, int flags);

// Makes `folder` and its missing parents, each it makes with kPrivateFolderMode; one already there
// is left as it is. Throws std::filesystem::filesystem_error when one cannot be made, or when
// something that is not a folder stands in the way.
void make_private_folders(const std::filesystem::path& folder);

// Tightens a file of the bot's that an earlier version (or a copy) left open to others: the group's
// and others' bits go, the owner's stay as they are (0644 becomes 0600; a file its owner made
// read-only stays read-only). Only a regular file is touched, never what a link points at;
// nothing there is no fault. False, with errno set, when the mode could not be changed.
bool keep_private(const std::filesystem::path& file);

// Tightens a folder open to others, and then every regular file directly in it as keep_private()
// does; each one that cannot be changed is logged. A folder nobody else may enter is left as it
// is, its files with it: they are out of others' reach whatever their own bits.
void keep_folder_private(const std::filesystem::path& folder, const Logger& log);

// Before SQLite opens the database `file`: a new database is begun as an empty file of the bot's
// alone (SQLite gives the "-wal" and "-shm" it makes beside it the main file's mode), and an
// existing one, with its "-wal" and "-shm", is tightened. A file that cannot be changed is logged,
// never fatal: the database itself is the history's to open or refuse.
void keep_database_private(const std::filesystem::path& file, const Logger& log);

}  // namespace dovaraze
