// write_at.h - files and directories of `extract`, always made relative to a
// directory descriptor, never through an entry that is already there.
#ifndef DSMCC_TOOLS_WRITE_AT_H
#define DSMCC_TOOLS_WRITE_AT_H

#include <memory>
#include <string>

namespace dsmcc_tool {

// Writes data as `name` in dirFd without ever opening an existing entry: a
// fresh temporary entry (O_EXCL | O_NOFOLLOW) is written, the entry of that
// name removed and the temporary one renamed to it. A hard link, a FIFO or a symbolic link already
// there is replaced as a directory entry, and what it led to is left alone. Returns an empty
// string, or why the file was not written; a failed write ends the run (Failure, naming `shown`).
std::string writeFileAt(int dirFd, const std::string& name, const std::string& data,
                        const std::string& shown);

// Opens (making it when missing) the directory `name` in dirFd; -1 with why
// when something other than a directory has that name. Only an entry that
// is a directory is ever opened.
int openDirAt(int dirFd, const std::string& name, std::string& why);

// The directory at path (components joined by "/", "" for the root itself)
// below rootFd, reached one component at a time without following a
// symbolic link, as it is at this moment: a directory renamed or replaced
// meanwhile is not reached. -1 with why when it cannot be.
int openPathAt(int rootFd, const std::string& path, std::string& why);
// Removes the file (or empty directory) at path below rootFd; false when it
// is not there (or not empty).
bool removeAt(int rootFd, const std::string& path, bool directory);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_WRITE_AT_H
