#pragma once

// Opens and closes recordings for the tests, as an application's opener would: the writer's
// record with two serial queues, a codec mode and a file opened for binary writing.

#include <cstdio>
#include <memory>
#include <string>

#include "recording/kvc_file_writer_that.h"

namespace kv::test {

inline std::unique_ptr<VL::KVCFileWriter> openRecording(const std::string& path, std::int32_t codecMode) {
    auto* that = new VL::KVCFileWriter::That;
    that->encodeQueue = cxx_dispatch_queue_create("KVCEncoding", nullptr);
    that->stream.writeQueue = cxx_dispatch_queue_create("KVCWriting", nullptr);
    that->stream.codecMode = codecMode;
    that->stream.file = std::fopen(path.c_str(), "wb");
    that->writing = that->stream.file != nullptr;
    return std::make_unique<VL::KVCFileWriter>(that);
}

// Stops accepting frames, lets every queued encode and write finish, and closes the file.
inline void closeRecording(VL::KVCFileWriter& writer) {
    VL::KVCFileWriter::That& that = *writer.that();
    {
        std::lock_guard<std::mutex> lock(that.mutex);
        that.writing = false;
    }
    cxx_dispatch_sync(that.encodeQueue, [] {});
    cxx_dispatch_sync(that.stream.writeQueue, [] {});
    if (that.stream.file) std::fclose(that.stream.file);
    that.stream.file = nullptr;
}

}  // namespace kv::test
