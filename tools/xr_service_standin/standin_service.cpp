/*
 * Answers requests arriving through shared-memory buffer pairs, one thread per channel. Each
 * thread copies a request out of its input buffer, counts and journals it, looks up a scripted
 * fault, builds an answer and writes it to the paired output buffer. Faults, journal, properties
 * and the tracking flag are shared by the threads under stateMutex_; the rendered stereo pair has
 * its own mutex, and the mode and counters are atomics. Buffers may be created before or after the
 * threads start, but the threads must be joined before the buffers are destroyed.
 */
#include "standin_service.h"

#include "QV/XRContainers.h"
#include "QV/XRSession.h"
#include "demo_scene.h"
#include "session/ipc_wire.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace standin {

namespace {

// Bounds both the wait for a request and the sleep while buffers are missing, so an idle thread
// sees stop_ within about this many milliseconds.
constexpr unsigned long kPollMs = 50;
constexpr size_t kTrackingStatusSize = 368;
constexpr size_t kMetricsSize = 72;
constexpr size_t kInternalStateSize = 1344;
constexpr size_t kPoseTimestampOffset = 368;
// The stand-in's own reply type for raw records, which the calls accept whatever their type.
constexpr uint32_t kRawRecordType = 4;
// Upper bound on the float count a set-property request may carry; a larger count is refused
// before anything is allocated for it.
constexpr size_t kMaxPropertyValues = 15;

// Runs the writer twice: with a null cursor for the length alone, then into the payload sized from
// it. The reply type is not touched, so callers rely on the default of Answer.
void putStatus(std::vector<unsigned char>& payload, uint32_t status, const std::string& text) {
    unsigned char* none = nullptr;
    payload.resize(kv::writeXRIPCStatusMessage(none, status, text));
    unsigned char* cursor = payload.data();
    kv::writeXRIPCStatusMessage(cursor, status, text);
}

// A pose whose timestamp is the time the request asked for, so that a test can tell which
// request a reply answers.
void putPose(std::vector<unsigned char>& payload, double timestamp) {
    payload.assign(kv::kXRIPCPoseSize, 0);
    std::memcpy(payload.data() + kPoseTimestampOffset, &timestamp, 8);
}

// The payload takes the size of XRPose here, while putPose uses the channel's fixed pose size.
void putDemoPose(std::vector<unsigned char>& payload, double time) {
    const QV::XRPose pose = DemoScene::poseAt(time);
    payload.resize(sizeof pose);
    std::memcpy(payload.data(), &pose, sizeof pose);
}

// Copies with memcpy because fields may sit at unaligned offsets, such as a double at byte 4. When
// the arguments are too short, value keeps what the caller put there, which is how a missing time
// becomes 0.
template <class T>
bool readAt(const std::vector<unsigned char>& arguments, size_t offset, T& value) {
    if (arguments.size() < offset + sizeof(T)) return false;
    std::memcpy(&value, arguments.data() + offset, sizeof(T));
    return true;
}

}  // namespace

// Builds the pair objects without creating any shared memory; createBuffers does that. The
// service-control pairs come first in channel order, and serve relies on this when it uses the
// channel number as an index.
Service::Service() {
    for (const char* input : {kv::kXRServiceControlInputPrefix, kv::kXRClientControlInputPrefix}) {
        const bool service = input == kv::kXRServiceControlInputPrefix;
        const char* output = service ? kv::kXRServiceControlOutputPrefix : kv::kXRClientControlOutputPrefix;
        for (const kv::XRIPCChannel& channel : kv::kXRIPCChannels)
            pairs_.push_back(std::make_unique<kv::BufferPair>(
                std::string(input) + channel.suffix, std::string(output) + channel.suffix, channel.bufferSize,
                QV::SharedMemoryBuffer::Create, true));
    }
}

// Threads hold references into pairs_, so they are joined before the pairs go.
Service::~Service() {
    stopThreads();
    destroyBuffers();
}

// Must walk prefixes and channels in the constructor's order, since index is what ties a name to
// its pair. A skipped buffer stays uninitialized and its channel's thread keeps polling for it.
// The first failure returns at once and leaves the buffers made so far in place.
bool Service::createBuffers(const std::vector<std::string>& skipped) {
    size_t index = 0;
    for (const char* input : {kv::kXRServiceControlInputPrefix, kv::kXRClientControlInputPrefix}) {
        const bool service = input == kv::kXRServiceControlInputPrefix;
        const char* output = service ? kv::kXRServiceControlOutputPrefix : kv::kXRClientControlOutputPrefix;
        for (const kv::XRIPCChannel& channel : kv::kXRIPCChannels) {
            kv::BufferPair& pair = *pairs_[index++];
            const auto skip = [&skipped](const std::string& name) {
                return std::find(skipped.begin(), skipped.end(), name) != skipped.end();
            };
            if (!skip(std::string(input) + channel.suffix) && !pair.input.initialize()) return false;
            if (!skip(std::string(output) + channel.suffix) && !pair.output.initialize()) return false;
        }
    }
    return true;
}

// Does nothing while threads exist, so it can be called again once late buffers are created. The
// four threads serve pairs 0 to 3, the service-control ones; the client-control pairs get no
// thread.
void Service::startThreads() {
    if (!threads_.empty()) return;
    stop_.store(false);
    for (int channel = 0; channel < 4; ++channel) threads_.emplace_back([this, channel] { serve(channel); });
}

// Joining waits for a request in progress, including any scripted delay it is sleeping out.
void Service::stopThreads() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

// Call after stopThreads. The pairs are built in the constructor alone, so createBuffers cannot be
// used after this.
void Service::destroyBuffers() {
    pairs_.clear();
}

// Replaces an earlier fault for the same id and stays in force until clearScript.
void Service::scriptForId(uint32_t id, Fault fault) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    faultsById_[id] = fault;
}

// Turns the relative n into an absolute request number: with 7 requests served, n = 1 gives key 8,
// the number serve assigns to the next request on whichever channel it arrives.
void Service::scriptForNthRequest(long n, Fault fault) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    faultsByRequest_[served_.load() + n] = fault;
}

void Service::clearScript() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    faultsById_.clear();
    faultsByRequest_.clear();
}

// Returns a copy made under the lock, so the caller can walk it while requests keep arriving.
std::vector<JournalEntry> Service::journal() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return journal_;
}

// Leaves served_ alone, so request numbers go on counting and faults scripted by number still
// match.
void Service::clearJournal() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    journal_.clear();
}

// A fault for this request number wins over one for its id and is erased when taken, so it strikes
// once. The fault by id is left in place for later requests.
std::optional<Fault> Service::faultFor(uint32_t functionId, long requestNumber) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto nth = faultsByRequest_.find(requestNumber);
    if (nth != faultsByRequest_.end()) {
        const Fault fault = nth->second;
        faultsByRequest_.erase(nth);
        return fault;
    }
    const auto byId = faultsById_.find(functionId);
    if (byId != faultsById_.end()) return byId->second;
    return std::nullopt;
}

// Builds the reply without sending it. The scripted modes come first and bypass the channel check
// and the dispatch, so in those modes a request changes no tracking state or property. Cases that
// call putStatus alone keep the default type of Answer.
Service::Answer Service::answer(int channel, uint32_t functionId,
                                const std::vector<unsigned char>& arguments) {
    Answer reply;
    std::vector<unsigned char>& payload = reply.payload;
    const ReplyMode mode = mode_.load();
    if (mode == ReplyMode::Status5) {
        putStatus(payload, 5, "");
        return reply;
    }
    if (mode == ReplyMode::BadType) {
        reply.type = kv::kXRIPCReturnTypeCount;
        return reply;
    }
    // One byte too many: header and payload together come to maxMessageSize + 1 for this function.
    if (mode == ReplyMode::Oversize) {
        reply.type = kv::XRIPCReturnPose;
        payload.assign(kv::maxMessageSize(functionId) - kv::kXRIPCHeaderSize + 1, 0);
        return reply;
    }
    // Each function belongs to the channel of its priority; a request arriving elsewhere gets
    // status 6, with a text that tells a misplaced id from an unknown one.
    if (kv::channelIndexOfPriority(kv::priorityOfFunction(functionId)) != channel) {
        putStatus(payload, 6,
                  functionId <= kv::kXRIPCLastFunctionId ? "function id on the wrong channel"
                                                         : "unknown function id");
        return reply;
    }
    // Read once, so that a switch of the demo during this request cannot mix the two behaviours in
    // one reply.
    const bool demo = demo_.load();
    const double now = QV::XRSession::currentTime();
    double time = 0;
    switch (functionId) {
        case kv::XRIPCStart: {
            QV::XRSessionSettings settings;
            // Settings that are too short or have a mode outside 0 to 2 are answered with false,
            // but do not end tracking that an earlier start began.
            const bool read = readAt(arguments, 0, settings);
            const bool accepted = read && settings.trackingMode >= 0 && settings.trackingMode <= 2;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                tracking_ = tracking_ || accepted;
            }
            reply.type = kv::XRIPCReturnBool;
            payload.assign(1, accepted ? 1 : 0);
            return reply;
        }
        case kv::XRIPCIsRunning: {
            std::lock_guard<std::mutex> lock(stateMutex_);
            reply.type = kv::XRIPCReturnBool;
            // Without the demo the stand-in always runs, as the channel tests expect.
            payload.assign(1, tracking_ || !demo ? 1 : 0);
            return reply;
        }
        case kv::XRIPCStop: {
            std::lock_guard<std::mutex> lock(stateMutex_);
            tracking_ = false;
            reply.type = kv::XRIPCReturnAcknowledgement;
            return reply;
        }
        case kv::XRIPCReset:
        case kv::XRIPCSetTrackerPaused:
        case kv::XRIPCResetPlaneDetection:
            reply.type = kv::XRIPCReturnAcknowledgement;
            return reply;
        case kv::XRIPCReadLastWorldPose:  // u32 frame of reference, double time
            reply.type = kv::XRIPCReturnPose;
            // The time follows a four-byte field, hence offset 4. In the demo, a time that is
            // missing, not positive, NaN or at least 1e9 selects the current pose.
            readAt(arguments, 4, time);
            // The demo keeps its whole path: a time asks for the pose then, 0 for the latest.
            if (demo)
                putDemoPose(payload, time > 0 && time < 1e9 ? time : now);
            else
                putPose(payload, time);
            return reply;
        case kv::XRIPCPredictWorldPose:  // double time, u32 frame of reference
        case kv::XRIPCUltraLowLatencyPredictWorldPose:
            reply.type = kv::XRIPCReturnPose;
            // Unlike the call above, the demo uses the time as given, so 0 means the pose at time
            // 0 and not the latest.
            readAt(arguments, 0, time);
            if (demo)
                putDemoPose(payload, time);
            else
                putPose(payload, time);
            return reply;
        // Maps and the room layout are served whether or not the demo is on; the frames further
        // down need it.
        case kv::XRIPCGetSparseMap:
        case kv::XRIPCGetGlobalSparseLineMap:
            reply.type = kv::XRIPCReturnLineMesh;
            payload = DemoScene::sparseMap();
            return reply;
        case kv::XRIPCGetDenseMap:
            reply.type = kv::XRIPCReturnDenseMesh;
            payload = DemoScene::denseMap();
            return reply;
        case kv::XRIPCGetRoomLayout:
            reply.type = kv::XRIPCReturnTwoMeshes;
            payload = DemoScene::roomLayout();
            return reply;
        case kv::XRIPCReadLastVisibleFrame:
        case kv::XRIPCReadLastDepthFrame:
        case kv::XRIPCReadLastStereoPair: {
            // Leaves the switch for the "not implemented" status at the end.
            if (!demo) break;
            if (functionId == kv::XRIPCReadLastVisibleFrame) {
                reply.type = kv::XRIPCReturnColorFrame;
                payload = DemoScene::colorFrameContainer(now);
            } else if (functionId == kv::XRIPCReadLastDepthFrame) {
                reply.type = kv::XRIPCReturnDepthFrame;
                payload = DemoScene::depthFrameContainer(now);
            } else {
                // Double time, u32 requested image: a time asks for the camera frame taken then,
                // 0 for the latest.
                readAt(arguments, 0, time);
                reply.type = stereoPairType_.load();
                const bool asked = time > 0 && time < 1e9;
                // Times within one frame interval share a frame: at 30 frames per second, 1.04 and
                // 1.05 s both fall in frame 31. Rounding recovers that number even when the
                // product lands slightly below it.
                const double taken = DemoScene::stereoFrameTime(asked ? time : now);
                const long frame = std::lround(taken * DemoScene::kCameraRate);
                std::lock_guard<std::mutex> lock(stereoMutex_);
                // Renders when the frame number changes. Freezing keeps the stored pair, but a
                // negative stereoFrame_ means there is none yet, so the first request renders even
                // when frozen.
                if (frame != stereoFrame_ && !(stereoFrozen_.load() && stereoFrame_ >= 0)) {
                    stereoPair_ = DemoScene::stereoPairContainer(taken, stereoReported_);
                    stereoFrame_ = frame;
                }
                // The announced size is the reported one, smaller than the payload, so the header
                // and the bytes written differ on purpose.
                payload = stereoPair_;
                reply.announced = stereoReported_;
            }
            return reply;
        }
        case kv::XRIPCReadTrackingStatus: {
            std::string text;
            const unsigned char* cursor = arguments.data();
            QV::readFromBufferAndAdvance(cursor, arguments.size(), text);
            QV::XRTrackingStatus status;
            // Both fields follow the demo switch, not whether tracking was started or stopped.
            status.trackingState = demo ? 2 : 0;
            status.mapId = demo ? 1 : -1;
            reply.type = kRawRecordType;
            payload.resize(kTrackingStatusSize);
            // Copies a fixed number of bytes, so XRTrackingStatus must be at least that large.
            std::memcpy(payload.data(), &status, kTrackingStatusSize);
            return reply;
        }
        case kv::XRIPCGetCurrentMetrics: {
            QV::PerformanceMetrics metrics;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                ++metricsRequests_;
                metrics.values[0] = metricsRequests_;
            }
            // serve counts a request before answering it, and writeReply counts a reply after
            // sending it. The very first request, if it asks for metrics, therefore gets 1, 1, 0.
            metrics.values[1] = static_cast<uint32_t>(served_.load());
            metrics.values[2] = static_cast<uint32_t>(replied_.load());
            reply.type = kRawRecordType;
            payload.resize(kMetricsSize);
            std::memcpy(payload.data(), &metrics, kMetricsSize);
            return reply;
        }
        case kv::XRIPCGetCurrentQorvaneInternalState:
            reply.type = kRawRecordType;
            payload.assign(kInternalStateSize, 0);
            // A recognisable pattern that repeats every 256 bytes, so byte 300 holds 44 and a
            // shifted copy shows.
            for (size_t i = 0; i < kInternalStateSize; ++i) payload[i] = static_cast<unsigned char>(i);
            return reply;
        case kv::XRIPCSetNumericalProperty: {
            uint32_t property = 0, count = 0;
            // Layout: u32 property, u32 count, then the floats. Three values need 8 + 12 = 20
            // bytes; extra bytes are ignored, and a refused request leaves the stored values as
            // they were.
            if (!readAt(arguments, 0, property) || !readAt(arguments, 4, count) ||
                count > kMaxPropertyValues || arguments.size() < 8 + 4 * static_cast<size_t>(count)) {
                putStatus(payload, 6, "malformed numerical property");
                return reply;
            }
            std::vector<float> values(count);
            if (count) std::memcpy(values.data(), arguments.data() + 8, 4 * static_cast<size_t>(count));
            std::lock_guard<std::mutex> lock(stateMutex_);
            properties_[property] = values;
            putStatus(payload, 0, "");
            return reply;
        }
        case kv::XRIPCGetNumericalProperty: {
            uint32_t property = 0;
            readAt(arguments, 0, property);
            // A property not yet set reads as a single 0, whereas one set with a count of zero
            // reads back as an empty list.
            std::vector<float> values(1, 0.f);
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                const auto found = properties_.find(property);
                if (found != properties_.end()) values = found->second;
            }
            const uint32_t count = static_cast<uint32_t>(values.size());
            reply.type = kv::XRIPCReturnFloats;
            payload.resize(4 + 4 * values.size());
            std::memcpy(payload.data(), &count, 4);
            if (count) std::memcpy(payload.data() + 4, values.data(), 4 * values.size());
            return reply;
        }
        case kv::XRIPCSetDynamicOptions: {
            std::string options;
            const unsigned char* cursor = arguments.data();
            // The options are parsed to check their form and then dropped; nothing is stored.
            if (!QV::readFromBufferAndAdvance(cursor, arguments.size(), options))
                putStatus(payload, 6, "malformed options");
            else
                putStatus(payload, 0, "");
            return reply;
        }
        default:
            break;
    }
    // Reached by ids without a case and by frame requests while the demo is off.
    putStatus(payload, 1, "not implemented by the stand-in service");
    return reply;
}

// Returns false, sending and counting nothing, when no output view is obtained. With dieAfterwards
// it does not return once it has the view.
bool Service::writeReply(kv::BufferPair& pair, const Answer& answer, bool dieAfterwards) {
    // Rounds up to whole 4096-byte pages, so a size of 5000 gives 8192.
    const size_t replyExtent = (pair.output.size() + 4095) / 4096 * 4096;
    // Only a scripted oversized reply can exceed the view: its size is announced in full and its
    // bytes are cut, so that even it gets its one reply.
    const size_t carried = std::min(answer.payload.size(), replyExtent - kv::kXRIPCHeaderSize);
    unsigned char* reply =
        pair.output.acquireOutputBuffer(kv::kXRIPCHeaderSize + carried, QV::SharedMemoryBuffer::BlockForever);
    if (!reply) return false;
    // A scripted or reported size replaces the real one here, while carried alone decides how many
    // bytes are copied.
    kv::writeXRIPCHeader(reply, answer.type, answer.announced.value_or(answer.payload.size()));
    if (carried) std::memcpy(reply + kv::kXRIPCHeaderSize, answer.payload.data(), carried);
    if (dieAfterwards) {
        // Signal the reply by hand and end at once, owning the buffer's mutex.
        unsigned char* signal = pair.output.acquireOutputBuffer(kv::kXRIPCHeaderSize, 0);
        if (signal) pair.output.releaseOutputBuffer(signal);  // recursive: still owned once
        // Ends the process without running destructors, so nothing unlocks the mutex on the way
        // out.
        _exit(3);
    }
    pair.output.releaseOutputBuffer(reply);
    // Counted after the release, so a client may hold its reply a moment before the counter shows
    // it.
    replied_.fetch_add(1);
    return true;
}

// The loop of one channel's thread. Requests on a channel are handled one after another, so a
// delay here holds up that channel but not the others.
void Service::serve(int channel) {
    kv::BufferPair& pair = *pairs_[channel];
    const size_t extent = (pair.input.size() + 4095) / 4096 * 4096;
    std::vector<unsigned char> arguments;
    while (!stop_.load()) {
        // Buffers can be left out at start and created later, so the thread polls until both sides
        // exist.
        if (!pair.input.isInitialized() || !pair.output.isInitialized()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        const unsigned char* request = pair.input.acquireInputBuffer(kPollMs);
        if (!request) continue;
        const kv::XRIPCHeader header = kv::readXRIPCHeader(request);
        // Subtracting from the extent, not adding to header.size, keeps a huge announced size from
        // wrapping around. Such a request is journalled with no arguments and answered with status
        // 6.
        const bool wellFormed = header.size <= extent - kv::kXRIPCHeaderSize;
        arguments.assign(request + kv::kXRIPCHeaderSize,
                         request + kv::kXRIPCHeaderSize + (wellFormed ? header.size : 0));
        const ReplyMode mode = mode_.load();
        const bool dieNow = mode == ReplyMode::DieHoldingMutexes;
        // The arguments are already copied, so the input is freed before the answer is built. When
        // dying with mutexes held it is kept, so that the process ends owning the input as well as
        // the output.
        if (!dieNow) pair.input.releaseInputBuffer(request);
        // Numbers start at 1 and run across all channels, matching the keys made by
        // scriptForNthRequest.
        const long number = served_.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            journal_.push_back({channel, header.id, arguments});
        }
        // Looked up before the silent check, so a request left unanswered still uses up a fault
        // scripted for its number.
        const std::optional<Fault> fault = faultFor(header.id, number);
        if (mode == ReplyMode::Silent || (fault && fault->kind == Fault::NoReply)) continue;
        // The two delays add up: a mode delay of 100 ms and a fault of 200 ms make 300 ms. The
        // answer is built afterwards, so its current time includes the wait.
        if (mode == ReplyMode::Late) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
        if (fault && fault->kind == Fault::Late)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->value));

        Answer reply;
        if (wellFormed) {
            reply = answer(channel, header.id, arguments);
        } else {
            putStatus(reply.payload, 6, "request larger than its view");
        }
        // Faults alter an answer already built, so the request's effects, such as a stored
        // property, remain even when its reply is replaced.
        if (fault) {
            switch (fault->kind) {
                case Fault::FixedType:
                    reply.type = static_cast<uint32_t>(fault->value);
                    break;
                case Fault::FixedSize:
                    reply.announced = fault->value;
                    break;
                case Fault::LongStatusText:
                    reply = Answer();
                    putStatus(reply.payload, 2, "this text runs past its payload");
                    // Cuts ten bytes off the finished message, so the payload ends before the text
                    // does.
                    reply.payload.resize(reply.payload.size() - 10);
                    break;
                case Fault::Status5:
                    reply = Answer();
                    putStatus(reply.payload, 5, "");
                    break;
                // Silence and lateness were dealt with above; the double reply and the dying are
                // handled below.
                default:
                    break;
            }
        }
        const bool dieAfter = dieNow || (fault && fault->kind == Fault::DieHoldingMutex);
        if (!writeReply(pair, reply, dieAfter)) {
            std::fprintf(stderr, "stand-in: no reply view for function id %u\n", header.id);
            continue;
        }
        // Sends the same answer again, so replied_ can rise by two for one request.
        if (fault && fault->kind == Fault::TwoReplies) writeReply(pair, reply, false);
    }
}

}  // namespace standin
