#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv::platform {

// Every kernel-object name is prefixed with this variable's value, so that parallel test
// processes and the services they start never meet.
constexpr const char* kObjectNamespaceVariable = "VANTORIX_IPC_NAMESPACE";

// Kinds live in separate name spaces: a mutex and a block of the same name are different objects.
enum class ObjectKind { SharedMemory, Mutex, Semaphore, Presence };

// The variable naming the user's runtime folder, which the system makes at login for the user
// alone.
constexpr const char* kRuntimeFolderVariable = "XDG_RUNTIME_DIR";

// The file standing for a Windows-style object name, as an absolute path. "Global\\X" is
// machine-wide, a file in the shared-memory folder; "Local\\X" (and a name without prefix) is
// private to the user, a file in the user's private folder (localObjectFolder()). False, with
// ENAMETOOLONG as last error, when the result would not be a valid file name.
bool objectFileName(const std::string& name, ObjectKind kind, std::string& fileName);
// Whether a name is machine-wide ("Global\\").
bool isMachineWideName(const std::string& name);
// The folder of the user's private objects: the runtime folder when the variable names a folder
// of this user's alone, else the user's own folder below the shared-memory folder.
std::string localObjectFolder();
// The user's own folder below the shared-memory folder, made on first use.
std::string userFolderInSharedMemory();

// A handle on a named object that exists while some process holds a handle, also across
// crashes: each handle keeps a shared open-file-description lock that the kernel drops when
// the holder dies. A file left behind by a crashed process counts as absent.
class NamedObject {
  public:
    // Called once, with the creation lock held, to fill a new (or stale) object of the given size.
    using Initializer = std::function<bool(int descriptor)>;

    NamedObject() = default;
    ~NamedObject();
    NamedObject(NamedObject&& other) noexcept;
    NamedObject& operator=(NamedObject&& other) noexcept;
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // Opens the object when some handle holds it (existed = true, last error EEXIST), else
    // creates it with size bytes (rounded to whole pages) and runs init on it.
    bool create(const std::string& name, ObjectKind kind, uint64_t size, const Initializer& init,
                bool& existed);
    // Opens an existing object; false with ENOENT when no handle holds it.
    bool open(const std::string& name, ObjectKind kind, bool writable);
    // Closes the handle; the last handle of an object removes its name.
    void close();

    bool isOpen() const { return descriptor_ >= 0; }
    int descriptor() const { return descriptor_; }
    // The object's size in bytes as the system reports it now.
    bool currentSize(uint64_t& size) const;

    // Whether any handle (in this or another process) holds the object.
    static bool isHeld(const std::string& name, ObjectKind kind);

  private:
    bool openFile(const std::string& name, ObjectKind kind, bool create, bool writable, bool& createdFile);

    int descriptor_ = -1;
    bool global_ = false;
    std::string fileName_;
};

constexpr uint64_t kPageSize = 4096;

inline uint64_t roundUpToPage(uint64_t size) {
    return size > UINT64_MAX - (kPageSize - 1) ? UINT64_MAX & ~(kPageSize - 1)
                                               : (size + kPageSize - 1) & ~(kPageSize - 1);
}

}  // namespace kv::platform
