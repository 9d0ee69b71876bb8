// write_at.cpp - extract's output, made relative to directory descriptors.
#include "tools/write_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/session.h"

namespace dsmcc_tool {

namespace {

// The temporary names of this process: ".dsmcc-PID-N.tmp" (the PID read once).
std::string temporaryName() {
    static const std::string prefix = ".dsmcc-" + std::to_string(::getpid()) + "-";
    static unsigned counter = 0;
    return prefix + std::to_string(++counter) + ".tmp";
}

bool directoryThere(int dirFd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Puts the written temporary entry in place of `name`. Where nothing has
// that name (a fresh output: the usual case) one renameat2 with
// RENAME_NOREPLACE does it. An entry there goes first: a rename over an
// existing file makes ext4 (auto_da_alloc) write the new data out at once,
// about a millisecond a file; either way what the old entry led to is left
// alone. Empty, or why not.
std::string moveIntoPlace(int dirFd, const std::string& tmp, const std::string& name) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(dirFd, tmp.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) return "";
    // EINVAL: a file system without RENAME_NOREPLACE; the steps below.
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return std::strerror(errno);
#endif
    if (directoryThere(dirFd, name)) return "a directory of that name is in the way";
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return std::strerror(errno);
    if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) return std::strerror(errno);
    return "";
}

}  // namespace

std::string writeFileAt(int dirFd, const std::string& name, std::string_view data,
                        const std::function<std::string()>& shown) {
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = temporaryName();
        fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
        if (fd < 0 && errno != EEXIST) return std::strerror(errno);
    }
    if (fd < 0) return "no free temporary name";
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            const int err = errno;
            ::close(fd);
            ::unlinkat(dirFd, tmp.c_str(), 0);
            // Over RLIMIT_FSIZE (SIGXFSZ is ignored): this file only.
            if (err == EFBIG) return "larger than this process may write (RLIMIT_FSIZE)";
            throw Failure(shown() + ": " + std::strerror(err));
        }
        off += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlinkat(dirFd, tmp.c_str(), 0);
        throw Failure(shown() + ": " + std::strerror(err));
    }
    const std::string why = moveIntoPlace(dirFd, tmp, name);
    if (!why.empty()) ::unlinkat(dirFd, tmp.c_str(), 0);
    return why;
}

int openDirAt(int dirFd, const std::string& name, std::string& why) {
    if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "is a symbolic link";
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "exists and is not a directory";
        return -1;
    }
    // O_DIRECTORY | O_NOFOLLOW: should the entry change meanwhile, a FIFO or
    // a link is refused rather than opened.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) why = std::strerror(errno);
    return fd;
}

int openPathAt(int rootFd, const std::string& path, std::string& why) {
    int fd = ::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (fd >= 0 && start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string component = path.substr(start, slash - start);
        const int next =
            ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            why = path.substr(0, slash) + " is no longer a directory in the output folder (" +
                  std::strerror(errno) + ")";
        ::close(fd);
        fd = next;
        start = slash + 1;
    }
    if (fd < 0 && why.empty()) why = std::strerror(errno);
    return fd;
}

bool removeAt(int rootFd, const std::string& path, bool directory) {
    const size_t slash = path.rfind('/');
    std::string why;
    const int parent =
        openPathAt(rootFd, slash == std::string::npos ? "" : path.substr(0, slash), why);
    if (parent < 0) return false;
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool ok = ::unlinkat(parent, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0;
    ::close(parent);
    return ok;
}

}  // namespace dsmcc_tool
