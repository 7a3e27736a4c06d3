#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "VL/KVCFileWriter.h"
#include "core/dispatch/dispatch_queue.h"
#include "recording/kvc_record_stream.h"

struct VL::KVCFileWriter::That {
    kv::cxx_dispatch_queue_t encodeQueue;
    kv::KVCRecordStream stream;
    // Statistics, updated by the hand-over and by encode jobs.
    std::atomic<std::int32_t> acceptedCount{0};
    std::atomic<std::int32_t> droppedCount{0};
    std::atomic<double> fillRatio{0.0};
    // Guarded by mutex.
    bool writing = false;
    // Frames accepted whose encode job has not started yet.
    std::atomic<std::int32_t> inFlightCount{0};
    std::mutex mutex;
};
