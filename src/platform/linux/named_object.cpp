#include "platform/named_object.h"

#include "platform/monotonic_clock.h"
#include "platform/system_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

namespace kv::platform {

namespace {

constexpr const char* kGlobalPrefix = "Global\\";
constexpr const char* kLocalPrefix = "Local\\";
constexpr const char* kSharedMemoryFolder = "/dev/shm";
// A name whose file is unlinked under us between open and lock is opened again; a handful of
// attempts covers any realistic interleaving of creators and last closers.
constexpr int kOpenAttempts = 64;
// Another user can hold the creation lock of a machine-wide file as long as they like: creating
// and opening wait for it this long, closing only briefly (it then leaves the name behind, which
// the next creator takes afresh).
constexpr int64_t kGlobalCreationWaitNanoseconds = 5000000000;
constexpr int64_t kGlobalCloseWaitNanoseconds = 200000000;

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

void appendEscaped(std::string& out, const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
}

const char* kindTag(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::SharedMemory:
            return "shm";
        case ObjectKind::Mutex:
            return "mtx";
        case ObjectKind::Semaphore:
            return "sem";
        case ObjectKind::Presence:
            return "evt";
    }
    return "obj";
}

bool isGlobalName(const std::string& name) {
    return startsWith(name, kGlobalPrefix);
}

int retryOnInterrupt(int (*call)(int, int), int descriptor, int argument) {
    int result;
    do {
        result = call(descriptor, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The creation lock. Only the user can reach a "Local\\" file, so it is waited for; on a
// machine-wide file it is polled for up to the given time, after which errno is
// kErrorObjectKeptLocked.
int creationLock(int descriptor, int operation, bool global, int64_t globalWaitNanoseconds) {
    if (!global) return retryOnInterrupt(flock, descriptor, operation);
    const int64_t deadline = monotonicClockTicks() + globalWaitNanoseconds;
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (retryOnInterrupt(flock, descriptor, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK) return -1;
        if (monotonicClockTicks() >= deadline) {
            errno = kErrorObjectKeptLocked;
            return -1;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(5)) pause *= 2;
    }
}

// Whether an open folder is this user's alone: a folder of this user that nobody else may enter.
bool privateToUser(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 0777) == 0700;
}

// The runtime folder, when the variable names one that is this user's alone; empty otherwise.
std::string runtimeFolder() {
    const char* variable = std::getenv(kRuntimeFolderVariable);
    if (!variable || variable[0] != '/') return std::string();
    std::string path = variable;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return std::string();
    const bool usable = privateToUser(descriptor);
    ::close(descriptor);
    return usable ? path : std::string();
}

// The user's folder below the shared-memory folder is made on first use and trusted only while
// it is a real folder of this user's alone. Another user may have made it (or a link of its
// name) first, and only an administrator can remove that: the refusal says where the way out
// is.
int openUserFolderInSharedMemory(const std::string& path, bool create) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0 && errno == ENOENT && create) {
        if (mkdir(path.c_str(), 0700) == 0) {
            descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The umask may have narrowed it; it is ours, just made.
            if (descriptor >= 0 && fchmod(descriptor, 0700) < 0) {
                const int code = errno;
                ::close(descriptor);
                errno = code;
                return -1;
            }
        } else if (errno == EEXIST) {
            descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
    }
    if (descriptor < 0) {
        if (errno == ELOOP || errno == ENOTDIR || errno == EACCES) errno = kErrorUserFolderTaken;
        return -1;
    }
    if (!privateToUser(descriptor)) {
        ::close(descriptor);
        errno = kErrorUserFolderTaken;
        return -1;
    }
    return descriptor;
}

// The runtime folder is the system's, never made here; it is checked again at each use, since
// the variable is only a name.
int openRuntimeFolder(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    if (!privateToUser(descriptor)) {
        ::close(descriptor);
        errno = EACCES;
        return -1;
    }
    return descriptor;
}

// Runs call(folder descriptor, name within it) on the object's file; -1 with errno on failure.
template <typename Call>
int inObjectFolder(const std::string& fileName, bool createFolder, Call call) {
    const size_t slash = fileName.rfind('/');
    const std::string folder = fileName.substr(0, slash);
    const std::string leaf = fileName.substr(slash + 1);
    int folderDescriptor = -1;
    if (folder == kSharedMemoryFolder)
        folderDescriptor = ::open(kSharedMemoryFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else if (folder == userFolderInSharedMemory())
        folderDescriptor = openUserFolderInSharedMemory(folder, createFolder);
    else
        folderDescriptor = openRuntimeFolder(folder);
    if (folderDescriptor < 0) return -1;
    const int result = call(folderDescriptor, leaf.c_str());
    const int code = errno;
    ::close(folderDescriptor);
    errno = code;
    return result;
}

// Never through a link, and without blocking: another user may have put a FIFO at a machine-wide
// name, which an ordinary read-only open would wait on for ever (it is refused once open).
int openObjectFile(const std::string& fileName, int flags, mode_t mode, bool createFolder) {
    return inObjectFolder(fileName, createFolder, [&](int folder, const char* name) {
        return openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    });
}

// A shared lock on byte 0 is what every handle holds; a probe for an exclusive lock there
// sees every other open file description that holds one (never its own).
bool otherHandleHolds(int descriptor, bool& held) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    probe.l_pid = 0;
    if (fcntl(descriptor, F_OFD_GETLK, &probe) < 0) return false;
    held = probe.l_type != F_UNLCK;
    return true;
}

bool holdHandleLock(int descriptor) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    lock.l_pid = 0;
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

// Another user can remove or replace a file only in a folder without the sticky bit, or a file
// of their own; a lock on such a file could exclude nothing.
bool trustedOwner(uid_t owner) {
    return owner == geteuid() || owner == 0;
}

bool sharedFolderKeepsFilesOfTheirOwners() {
    struct stat folder {};
    return stat(kSharedMemoryFolder, &folder) == 0 && trustedOwner(folder.st_uid) &&
           ((folder.st_mode & S_ISVTX) != 0 || (folder.st_mode & 022) == 0);
}

// Only plain files are objects (a FIFO or device of the name could block or do worse).
// "Local\\" objects must be the user's own and closed to everyone else; machine-wide objects
// other than presences must be files no other user can remove, replace or (unless root made
// them) hold. A presence is only looked for, so that of any user counts: a false one is at worst
// a failed connection.
bool ownerAndModeAcceptable(int descriptor, bool global, ObjectKind kind) {
    struct stat status {};
    if (fstat(descriptor, &status) < 0) return false;
    if (!S_ISREG(status.st_mode)) {
        errno = EACCES;
        return false;
    }
    if (global) {
        if (kind == ObjectKind::Presence) return true;
        if (!trustedOwner(status.st_uid) || !sharedFolderKeepsFilesOfTheirOwners()) {
            errno = kErrorObjectNotTrusted;
            return false;
        }
        // This user makes its lock files closed to others. One found open to them, or under a
        // second name, is another of this user's files that another user linked to the name
        // (a presence is open to all), and on which that user could then hold the lock.
        if (status.st_nlink > 1 || (status.st_uid != 0 && (status.st_mode & 077) != 0)) {
            errno = kErrorObjectOpenToOthers;
            return false;
        }
        return true;
    }
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

// A machine-wide name that cannot be opened may be another user's private file or a link: say
// so, rather than only that access was denied.
void explainRefusedOpen(const std::string& fileName) {
    const int code = errno;
    struct stat status {};
    if (fstatat(AT_FDCWD, fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!trustedOwner(status.st_uid) || S_ISLNK(status.st_mode)))
        errno = kErrorObjectNotTrusted;
    else
        errno = code;
}

int failWithErrno(int descriptor) {
    int code = errno;
    if (descriptor >= 0) ::close(descriptor);
    setLastError(code);
    return code;
}

}  // namespace

bool isMachineWideName(const std::string& name) {
    return isGlobalName(name);
}

std::string userFolderInSharedMemory() {
    return std::string(kSharedMemoryFolder) + "/vtx.u" + std::to_string(geteuid());
}

std::string localObjectFolder() {
    std::string folder = runtimeFolder();
    return folder.empty() ? userFolderInSharedMemory() : folder;
}

bool objectFileName(const std::string& name, ObjectKind kind, std::string& fileName) {
    std::string rest = name;
    bool global = false;
    if (startsWith(name, kGlobalPrefix)) {
        global = true;
        rest = name.substr(std::char_traits<char>::length(kGlobalPrefix));
    } else if (startsWith(name, kLocalPrefix)) {
        rest = name.substr(std::char_traits<char>::length(kLocalPrefix));
    }
    const std::string user = "u" + std::to_string(geteuid());
    std::string leaf = "vtx.";
    if (const char* scope = std::getenv(kObjectNamespaceVariable)) appendEscaped(leaf, scope);
    leaf += global ? ".g." : "." + user + ".";
    leaf += kindTag(kind);
    leaf += '.';
    appendEscaped(leaf, rest);
    if (rest.empty() || leaf.size() > NAME_MAX) {
        setLastError(rest.empty() ? EINVAL : ENAMETOOLONG);
        return false;
    }
    fileName = (global ? std::string(kSharedMemoryFolder) : localObjectFolder()) + "/" + leaf;
    return true;
}

NamedObject::~NamedObject() {
    close();
}

NamedObject::NamedObject(NamedObject&& other) noexcept
    : descriptor_(other.descriptor_), global_(other.global_), fileName_(std::move(other.fileName_)) {
    other.descriptor_ = -1;
}

NamedObject& NamedObject::operator=(NamedObject&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.descriptor_;
        global_ = other.global_;
        fileName_ = std::move(other.fileName_);
        other.descriptor_ = -1;
    }
    return *this;
}

bool NamedObject::openFile(const std::string& name, ObjectKind kind, bool create, bool writable,
                           bool& createdFile) {
    createdFile = false;
    if (!objectFileName(name, kind, fileName_)) return false;
    global_ = isGlobalName(name);
    // A machine-wide lock or block is shared with other users only when root made it: another
    // user refuses this user's file anyway, and must not be able to hold locks on it.
    const mode_t mode = global_ && (kind == ObjectKind::Presence || geteuid() == 0) ? 0666 : 0600;
    int descriptor = -1;
    if (create) {
        descriptor = openObjectFile(fileName_, O_RDWR | O_CREAT | O_EXCL, mode, true);
        if (descriptor >= 0) {
            createdFile = true;
            // The process umask must not narrow a machine-wide object.
            if (global_ && fchmod(descriptor, mode) < 0) return failWithErrno(descriptor), false;
        } else if (errno == EEXIST) {
            descriptor = openObjectFile(fileName_, O_RDWR, 0, false);
        }
    } else {
        descriptor = openObjectFile(fileName_, writable ? O_RDWR : O_RDONLY, 0, false);
    }
    if (descriptor < 0) {
        if (global_ && kind != ObjectKind::Presence) explainRefusedOpen(fileName_);
        return failWithErrno(-1), false;
    }
    if (!ownerAndModeAcceptable(descriptor, global_, kind)) return failWithErrno(descriptor), false;
    descriptor_ = descriptor;
    return true;
}

bool NamedObject::create(const std::string& name, ObjectKind kind, uint64_t size, const Initializer& init,
                         bool& existed) {
    existed = false;
    if (isOpen()) close();
    if (size == 0 && kind == ObjectKind::SharedMemory) {
        setLastError(EINVAL);
        return false;
    }
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        bool createdFile = false;
        if (!openFile(name, kind, true, true, createdFile)) {
            if (lastError() == ENOENT) continue;  // the last holder removed it between our two opens
            return false;
        }
        const int descriptor = descriptor_;
        descriptor_ = -1;
        if (creationLock(descriptor, LOCK_EX, global_, kGlobalCreationWaitNanoseconds) < 0)
            return failWithErrno(descriptor), false;
        struct stat status {};
        if (fstat(descriptor, &status) < 0) return failWithErrno(descriptor), false;
        if (status.st_nlink == 0) {  // removed by its last closer: start again on a new file
            ::close(descriptor);
            continue;
        }
        bool held = false;
        if (!otherHandleHolds(descriptor, held)) return failWithErrno(descriptor), false;
        if (!held) {
            // New, or left behind by a process that crashed: either way it starts afresh.
            if (ftruncate(descriptor, 0) < 0 ||
                ftruncate(descriptor, static_cast<off_t>(roundUpToPage(size))) < 0)
                return failWithErrno(descriptor), false;
            if (init && !init(descriptor)) {
                int code = lastError();
                ::close(descriptor);
                setLastError(code);
                return false;
            }
        }
        if (!holdHandleLock(descriptor)) return failWithErrno(descriptor), false;
        retryOnInterrupt(flock, descriptor, LOCK_UN);
        descriptor_ = descriptor;
        existed = held;
        setLastError(held ? EEXIST : 0);
        return true;
    }
    setLastError(EAGAIN);
    return false;
}

bool NamedObject::open(const std::string& name, ObjectKind kind, bool writable) {
    if (isOpen()) close();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        bool createdFile = false;
        if (!openFile(name, kind, false, writable, createdFile)) return false;
        const int descriptor = descriptor_;
        descriptor_ = -1;
        if (creationLock(descriptor, LOCK_SH, global_, kGlobalCreationWaitNanoseconds) < 0)
            return failWithErrno(descriptor), false;
        struct stat status {};
        if (fstat(descriptor, &status) < 0) return failWithErrno(descriptor), false;
        if (status.st_nlink == 0) {
            ::close(descriptor);
            continue;
        }
        bool held = false;
        if (!otherHandleHolds(descriptor, held)) return failWithErrno(descriptor), false;
        if (!held) {
            ::close(descriptor);
            setLastError(ENOENT);
            return false;
        }
        if (!holdHandleLock(descriptor)) return failWithErrno(descriptor), false;
        retryOnInterrupt(flock, descriptor, LOCK_UN);
        descriptor_ = descriptor;
        setLastError(0);
        return true;
    }
    setLastError(ENOENT);
    return false;
}

void NamedObject::close() {
    if (descriptor_ < 0) return;
    const int savedErrno = errno;
    // The last handle takes the name with it, as the system does with its objects; the
    // exclusive creation lock keeps openers from taking a handle on a file being removed.
    if (creationLock(descriptor_, LOCK_EX, global_, kGlobalCloseWaitNanoseconds) == 0) {
        bool held = true;
        struct stat mine {};
        if (otherHandleHolds(descriptor_, held) && !held && fstat(descriptor_, &mine) == 0) {
            // Only the name that still stands for this file goes.
            inObjectFolder(fileName_, false, [&](int folder, const char* name) {
                struct stat named {};
                if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && mine.st_ino == named.st_ino &&
                    mine.st_dev == named.st_dev)
                    return unlinkat(folder, name, 0);
                return 0;
            });
        }
        // A mapping still open on the object keeps its file description, and with it this
        // lock, alive past the close below.
        retryOnInterrupt(flock, descriptor_, LOCK_UN);
    }
    ::close(descriptor_);
    descriptor_ = -1;
    errno = savedErrno;
}

bool NamedObject::currentSize(uint64_t& size) const {
    struct stat status {};
    if (descriptor_ < 0) {
        setLastError(EBADF);
        return false;
    }
    if (fstat(descriptor_, &status) < 0) {
        setLastError(errno);
        return false;
    }
    size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool NamedObject::isHeld(const std::string& name, ObjectKind kind) {
    std::string fileName;
    if (!objectFileName(name, kind, fileName)) return false;
    const int descriptor = openObjectFile(fileName, O_RDONLY, 0, false);
    if (descriptor < 0) return false;
    bool held = false;
    const bool known =
        ownerAndModeAcceptable(descriptor, isGlobalName(name), kind) && otherHandleHolds(descriptor, held);
    ::close(descriptor);
    return known && held;
}

}  // namespace kv::platform
