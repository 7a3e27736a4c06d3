#include "platform/named_object.h"

#include "platform/system_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kv::platform {

namespace {

constexpr const char* kGlobalPrefix = "Global\\";
constexpr const char* kLocalPrefix = "Local\\";
constexpr const char* kSharedMemoryDirectory = "/dev/shm/";
// A name whose file is unlinked under us between open and lock is opened again; a handful of
// attempts covers any realistic interleaving of creators and last closers.
constexpr int kOpenAttempts = 64;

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

// "Local\\" objects must be the user's own and closed to everyone else, so that another
// user cannot pre-create or read the channel.
bool ownerAndModeAcceptable(int descriptor, bool global) {
    struct stat status {};
    if (fstat(descriptor, &status) < 0) return false;
    if (global) return true;
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

int failWithErrno(int descriptor) {
    int code = errno;
    if (descriptor >= 0) ::close(descriptor);
    setLastError(code);
    return code;
}

}  // namespace

bool objectFileName(const std::string& name, ObjectKind kind, std::string& fileName) {
    std::string rest = name;
    bool global = false;
    if (startsWith(name, kGlobalPrefix)) {
        global = true;
        rest = name.substr(std::char_traits<char>::length(kGlobalPrefix));
    } else if (startsWith(name, kLocalPrefix)) {
        rest = name.substr(std::char_traits<char>::length(kLocalPrefix));
    }
    std::string out = "/vtx.";
    if (const char* scope = std::getenv(kObjectNamespaceVariable)) appendEscaped(out, scope);
    out += global ? ".g." : ".u" + std::to_string(geteuid()) + ".";
    out += kindTag(kind);
    out += '.';
    appendEscaped(out, rest);
    if (rest.empty() || out.size() - 1 > NAME_MAX) {
        setLastError(rest.empty() ? EINVAL : ENAMETOOLONG);
        return false;
    }
    fileName = out;
    return true;
}

NamedObject::~NamedObject() {
    close();
}

NamedObject::NamedObject(NamedObject&& other) noexcept
    : descriptor_(other.descriptor_), fileName_(std::move(other.fileName_)) {
    other.descriptor_ = -1;
}

NamedObject& NamedObject::operator=(NamedObject&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.descriptor_;
        fileName_ = std::move(other.fileName_);
        other.descriptor_ = -1;
    }
    return *this;
}

bool NamedObject::openFile(const std::string& name, ObjectKind kind, bool create, bool writable,
                           bool& createdFile) {
    createdFile = false;
    if (!objectFileName(name, kind, fileName_)) return false;
    const bool global = isGlobalName(name);
    const mode_t mode = global ? 0666 : 0600;
    int descriptor = -1;
    if (create) {
        descriptor = shm_open(fileName_.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
        if (descriptor >= 0) {
            createdFile = true;
            // The process umask must not narrow a machine-wide object.
            if (global && fchmod(descriptor, mode) < 0) return failWithErrno(descriptor), false;
        } else if (errno == EEXIST) {
            descriptor = shm_open(fileName_.c_str(), O_RDWR, 0);
        }
    } else {
        descriptor = shm_open(fileName_.c_str(), writable ? O_RDWR : O_RDONLY, 0);
    }
    if (descriptor < 0) return failWithErrno(-1), false;
    if (!ownerAndModeAcceptable(descriptor, global)) return failWithErrno(descriptor), false;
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
        if (retryOnInterrupt(flock, descriptor, LOCK_EX) < 0) return failWithErrno(descriptor), false;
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
        if (retryOnInterrupt(flock, descriptor, LOCK_SH) < 0) return failWithErrno(descriptor), false;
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
    if (retryOnInterrupt(flock, descriptor_, LOCK_EX) == 0) {
        bool held = true;
        struct stat mine {
        }, named{};
        const std::string path = kSharedMemoryDirectory + fileName_.substr(1);
        if (otherHandleHolds(descriptor_, held) && !held && fstat(descriptor_, &mine) == 0 &&
            stat(path.c_str(), &named) == 0 && mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            shm_unlink(fileName_.c_str());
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
    const int descriptor = shm_open(fileName.c_str(), O_RDONLY, 0);
    if (descriptor < 0) return false;
    bool held = false;
    const bool known =
        ownerAndModeAcceptable(descriptor, isGlobalName(name)) && otherHandleHolds(descriptor, held);
    ::close(descriptor);
    return known && held;
}

}  // namespace kv::platform
