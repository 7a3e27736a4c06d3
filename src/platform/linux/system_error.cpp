/*
 * Keeps one error code per thread and turns a code into readable text. A caller reads lastError()
 * on the thread where the failure happened and can pass the code to errorMessage(). That function
 * words the platform layer's own codes itself and leaves the remaining ones to the C library.
 */
#include "platform/system_error.h"

#include "platform/named_object.h"

#include <cstring>

namespace kv::platform {

namespace {
// setLastError() is the one writer, so a code stays until the same thread stores another.
thread_local int tlsLastError = 0;
}

int lastError() {
    return tlsLastError;
}

void setLastError(int code) {
    tlsLastError = code;
}

std::string errorMessage(int code, size_t maxBytes) {
    std::string text;
    if (code == kErrorTooManyPosts) {
        text = "Too many posts were made to a semaphore.";
    } else if (code == kErrorObjectNotTrusted) {
        text = "The object's file belongs to another user, who could remove or replace it; it is not used.";
    } else if (code == kErrorUserFolderTaken) {
        text = "The folder " + userFolderInSharedMemory() +
               " for this user's private objects belongs to another user or is open to others; set " +
               kRuntimeFolderVariable + " to a folder of this user's own with mode 0700.";
    } else if (code == kErrorObjectOpenToOthers) {
        text =
            "The object's file is open to other users or has another name, so another user could hold it; "
            "it is not used.";
    } else if (code == kErrorObjectKeptLocked) {
        text = "Another process kept the object's file locked for longer than allowed.";
    } else {
        char buffer[256];
        // The GNU strerror_r may return a static string instead of filling the buffer.
        const char* message = strerror_r(code, buffer, sizeof buffer);
        text = message ? message : "Unknown error";
    }
    // Zero has to leave first: maxBytes - 1 would wrap round to the largest size_t and cut
    // nothing.
    if (maxBytes == 0) return std::string();
    // One byte is kept for a terminator, so 256 leaves 255 bytes and 1 leaves an empty string.
    if (text.size() > maxBytes - 1) text.resize(maxBytes - 1);
    return text;
}

}  // namespace kv::platform
