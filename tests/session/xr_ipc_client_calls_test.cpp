/*
 * Makes the client's calls against a service running in the same process, which keeps a journal of
 * the requests and answers with a reply chosen by the test. A test sets the reply, makes a call,
 * then checks the id, channel and argument bytes that arrived and the values handed back. Replies
 * of the wrong type, too short for their content or with impossible counts must leave the caller's
 * output as it was. Since the journal keeps growing, tests look at it before the next call or
 * clear it in between.
 */
#include "QV/XRContainers.h"
#include "QV/XRIPCClient.h"

#include "../sensor/frames/color_frame_test_frames.h"
#include "in_process_service.h"
#include "sensor/frames/color_frame_that.h"
#include "session/xr_ipc_client_that.h"
#include "session_test_support.h"

#include <cmath>
#include <functional>
#include <cstring>

namespace {

using testsupport::append;
using testsupport::Reply;
using testsupport::Request;
using testsupport::statusReply;
using Bytes = std::vector<unsigned char>;

// A size below 512 gives a reply whose pose is cut off. The smaller of the two sizes is copied, so
// a short payload is not written past its end.
Reply poseReply(double timestamp, size_t size = 512) {
    QV::XRPose pose;
    pose.timestamp = timestamp;
    Reply reply{kv::XRIPCReturnPose, Bytes(size, 0), {}};
    std::memcpy(reply.payload.data(), &pose, std::min<size_t>(size, 512));
    return reply;
}

// The first write, with a null cursor, only returns the size; the second fills a buffer of that
// size.
template <class Item>
Bytes written(const Item& item) {
    unsigned char* none = nullptr;
    Bytes bytes(QV::writeToBufferAndAdvance(item, none));
    unsigned char* cursor = bytes.data();
    QV::writeToBufferAndAdvance(item, cursor);
    return bytes;
}

// The client is built from its private record, so no watchdog runs.
class ClientCallsTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The service comes up first because the client connects in initialize. A failed ASSERT
        // here makes the test framework skip the test body, so the tests can rely on client_.
        ASSERT_TRUE(service_.start());
        client_ = std::make_unique<QV::XRIPCClient>(new QV::XRIPCClient::That);
        ASSERT_TRUE(client_->initialize());
    }
    void TearDown() override {
        // The client goes before the base class cleans up, and while the service still exists. If
        // SetUp stopped early the pointer is null, and resetting it does nothing.
        client_.reset();
        SessionTest::TearDown();
    }
    void answer(Reply reply) {
        // The reply is captured by value because the handler lives on after this function. It
        // gives the same answer to each request until another one is set.
        service_.answerWith([reply](const Request&) { return reply; });
    }
    // Checks that exactly one request arrived since the journal was last cleared, and returns a
    // copy of it. With an empty journal it returns a default Request, since back() must not be
    // called on an empty list. It takes nothing out, so it can be called repeatedly.
    Request onlyRequest() {
        const auto journal = service_.journal();
        EXPECT_EQ(journal.size(), 1u);
        return journal.empty() ? Request{} : journal.back();
    }

    testsupport::InProcessService service_;
    // Declared after the service and so destroyed before it, even without the reset in TearDown.
    std::unique_ptr<QV::XRIPCClient> client_;
};

TEST_F(ClientCallsTest, ReadLastWorldPoseRepliesAndStatuses) {
    answer(poseReply(4.25));
    QV::XRPose pose;
    EXPECT_EQ(client_->call_ReadLastWorldPose(QV::XRFrameOfReference(3), pose, 1.5), QV::XRStatusSuccess);
    EXPECT_EQ(pose.timestamp, 4.25);
    const Request request = onlyRequest();
    EXPECT_EQ(request.channel, 1);
    EXPECT_EQ(request.id, kv::XRIPCReadLastWorldPose);
    // The arguments are packed without padding: 4 bytes for the frame of reference, then 8 for the
    // time, 12 in all.
    Bytes expected;
    append(expected, uint32_t{3});
    append(expected, 1.5);
    EXPECT_EQ(request.arguments, expected);

    struct Case {
        Reply reply;
        int status;
        const char* logged;
    } cases[] = {
        {statusReply(5, "quiet"), 5, nullptr},
        {statusReply(2, "tracking lost"), 2, "Message from the server: tracking lost"},
        {[] {
             Reply r = statusReply(2, "abc");
             r.payload.resize(13);  // text longer than the payload
             return r;
         }(),
         6, "Unable to call_ReadLastWorldPose"},
        {Reply{kv::XRIPCReturnAcknowledgement, {}, {}}, 6, nullptr},
        {poseReply(9.0, 100), 6, nullptr},  // a pose that does not fit its payload
    };
    // Status 5 is passed on without its text being logged, while 2 is passed on and logged. A
    // reply that can be read neither as a pose nor as a status turns into 6.
    for (const Case& c : cases) {
        // The log is emptied for each case, otherwise the message of the second case would still
        // be found in the later ones.
        clearRecords();
        answer(c.reply);
        QV::XRPose untouched;
        EXPECT_EQ(client_->call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, untouched, 0), c.status);
        // In none of the cases may the output be filled, not even partly by the pose of which 100
        // bytes arrived.
        EXPECT_FALSE(untouched.isValid());
        if (c.logged)
            EXPECT_TRUE(printed(c.logged));
        else
            EXPECT_TRUE(debuggerMessages().empty());
    }
}

TEST_F(ClientCallsTest, StartSendsTheSettingsRecordAndReadsTheBool) {
    QV::XRSessionSettings settings;
    settings.trackingMode = 2;
    // The answer is 7 and not 1 to show that a byte other than zero counts as true.
    answer(Reply{kv::XRIPCReturnBool, {7}, {}});
    EXPECT_TRUE(client_->call_Start(settings));
    // Taken right here, because the calls below add their own requests to the journal.
    const Request request = onlyRequest();
    ASSERT_EQ(request.arguments.size(), 80u);
    EXPECT_EQ(std::memcmp(request.arguments.data(), &settings, 80), 0);
    answer(Reply{kv::XRIPCReturnBool, {0}, {}});
    EXPECT_FALSE(client_->call_Start(settings));
    // With a reply of another type, or a bool reply without its byte, the answer is false: the
    // caller cannot tell this from a real no.
    answer(Reply{kv::XRIPCReturnAcknowledgement, {}, {}});
    EXPECT_FALSE(client_->call_IsRunning());
    answer(Reply{kv::XRIPCReturnBool, {}, {}});  // no byte to read
    EXPECT_FALSE(client_->call_IsRunning());
    answer(Reply{kv::XRIPCReturnBool, {7}, {}});
    EXPECT_TRUE(client_->call_IsRunning());
}

TEST_F(ClientCallsTest, NumericalPropertiesLimitsAndCounts) {
    float values[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    answer(statusReply(0, ""));
    // 15 values are the most a property carries, so 16 and -1 are refused with -1 before anything
    // is sent. That is why the journal is still empty afterwards.
    EXPECT_EQ(client_->call_SetNumericalProperty(QV::AppUsageHint, values, 16), -1);
    EXPECT_TRUE(printed("call_SetNumericalProperty failed: nValues must be < 16"));
    EXPECT_EQ(client_->call_SetNumericalProperty(QV::AppUsageHint, values, -1), -1);
    EXPECT_TRUE(service_.journal().empty());
    EXPECT_EQ(client_->call_SetNumericalProperty(QV::AppUsageHint, values, 15), 0);
    const Request request = onlyRequest();
    // 4 bytes for the property, 4 for the count and 15 * 4 for the values: 68.
    ASSERT_EQ(request.arguments.size(), 68u);
    // Only the lowest byte of each number is looked at; it comes first in little-endian order.
    EXPECT_EQ(request.arguments[0], 1);
    EXPECT_EQ(request.arguments[4], 15);
    EXPECT_EQ(std::memcmp(request.arguments.data() + 8, values, 60), 0);

    float read[15] = {};
    // 99 marks the count as untouched. As the next call shows, the function can return 0 without
    // setting it, so the return value alone does not tell whether values arrived.
    int count = 99;
    answer(Reply{kv::XRIPCReturnAcknowledgement, {}, {}});
    EXPECT_EQ(client_->call_GetNumericalProperty(QV::AppUsageHint, read, count), 0);
    EXPECT_EQ(count, 99);

    // The reply's layout is a 4-byte count followed by the floats, here 4 + 2 * 4 = 12 bytes.
    Bytes floats;
    append(floats, uint32_t{2});
    append(floats, 0.5f);
    append(floats, 2.5f);
    answer(Reply{kv::XRIPCReturnFloats, floats, {}});
    EXPECT_EQ(client_->call_GetNumericalProperty(QV::AppUsageHint, read, count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(read[1], 2.5f);

    // A payload too short for its count is taken as a reply of another type.
    answer(Reply{kv::XRIPCReturnFloats, Bytes(3, 1), {}});
    count = 99;
    EXPECT_EQ(client_->call_GetNumericalProperty(QV::AppUsageHint, read, count), 0);
    EXPECT_EQ(count, 99);

    // More values than a property carries, or than the payload holds: nothing copied.
    for (uint32_t announced : {uint32_t{16}, uint32_t{3}, ~uint32_t{0}}) {
        Bytes forged = floats;
        std::memcpy(forged.data(), &announced, 4);
        answer(Reply{kv::XRIPCReturnFloats, forged, {}});
        count = 99;
        EXPECT_EQ(client_->call_GetNumericalProperty(QV::AppUsageHint, read, count), 6);
        EXPECT_EQ(count, 99);
    }
}

TEST_F(ClientCallsTest, RawRecordsAndStringArguments) {
    QV::XRTrackingStatus status;
    status.mapId = 17;
    answer(Reply{4, written(status), {}});
    QV::XRTrackingStatus read;
    client_->call_ReadTrackingStatus(read, "hello");
    EXPECT_EQ(read.mapId, 17);
    // The string argument has the same layout as in the containers: 8 + 5 = 13, then the
    // characters without a terminating zero.
    Bytes text = {13, 0, 0, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(onlyRequest().arguments, text);
    EXPECT_EQ(onlyRequest().channel, 3);

    QV::PerformanceMetrics metrics;
    metrics.values[0] = 5;
    answer(statusReply(1, ""));  // 12 bytes: shorter than the record
    client_->call_GetCurrentMetrics(metrics);
    // A reply shorter than the record leaves the caller's values alone instead of overwriting
    // their first 12 bytes.
    EXPECT_EQ(metrics.values[0], 5u);

    QV::QorvaneInternalState state(nullptr);
    answer(Reply{12, Bytes(1344, 3), {}});
    client_->call_GetCurrentQorvaneInternalState(state);
    // The last byte shows that all 1344 bytes were copied.
    EXPECT_EQ(state.that()->bytes[1343], 3);

    // The calls above left three requests behind; without clearing, onlyRequest would fail.
    service_.clearJournal();
    answer(statusReply(0, ""));
    // With its 8-byte length, a text of 4076 characters makes 4084 bytes of arguments and still
    // goes out. One character more is answered with 6 by the client itself, as the journal staying
    // at one request shows.
    EXPECT_EQ(client_->call_SetDynamicOptions(std::string(4076, 'o')), 0);
    EXPECT_EQ(onlyRequest().arguments.size(), 4084u);
    EXPECT_EQ(client_->call_SetDynamicOptions(std::string(4077, 'o')), 6);
    EXPECT_EQ(service_.journal().size(), 1u);
}

TEST_F(ClientCallsTest, MapsFillMeshesOnlyFromContainersThatRead) {
    VL::Vector3<float> points[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    VL::Vector3<float> normals[1] = {{0, 0, 1}};
    uint32_t triangle[3] = {0, 1, 2};
    QV::MeshSharedMemoryContainer surface;
    surface.numVertices = 3;
    surface.vertices = points;
    surface.numNormals = 1;  // fewer normals than vertices: not used
    surface.normals = normals;
    surface.numIndices = 3;
    surface.indices = triangle;
    // One such container takes 16 + 36 + 12 + 12 = 76 bytes: head, three vertices, one normal,
    // three indices.
    const Bytes first = written(surface);

    Bytes both = first;
    Bytes second = first;
    // The reply is thus 76 + 75 bytes long. The first mesh must still be filled and only the
    // second stay empty, so a failure in one does not undo the other.
    both.insert(both.end(), second.begin(), second.end() - 1);  // the second container short by a byte
    answer(Reply{kv::XRIPCReturnTwoMeshes, both, {}});
    VL::Mesh a, b;
    client_->call_GetRoomLayout(a, b);
    EXPECT_EQ(a.numberOfMeshVertices(), 3);
    EXPECT_EQ(a.numberOfMeshFaces(), 1);
    EXPECT_EQ(a.meshPerVertexNormals(), nullptr);
    EXPECT_EQ(b.numberOfMeshVertices(), 0);

    // Normals beyond the vertices' count are not a reason to drop those the vertices need.
    VL::Vector3<float> moreNormals[4] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}};
    surface.numNormals = 4;
    surface.normals = moreNormals;
    answer(Reply{kv::XRIPCReturnDenseMesh, written(surface), {}});
    VL::Mesh dense;
    client_->call_GetDenseMap(dense);
    ASSERT_NE(dense.meshPerVertexNormals(), nullptr);
    // Index 2 is the last normal that the three vertices need, and its x of 1 tells it from its
    // neighbours.
    EXPECT_EQ(dense.meshPerVertexNormals()[2].x, 1.f);
    // Back to a single normal, so that the next reply differs from the first one in its indices
    // only.
    surface.numNormals = 1;
    surface.normals = normals;

    // A triangle naming a vertex past the last is refused, and the mesh kept as it was.
    uint32_t outside[3] = {0, 1, 3};
    surface.indices = outside;
    answer(Reply{kv::XRIPCReturnTwoMeshes, written(surface), {}});
    VL::Mesh c, d;
    client_->call_GetRoomLayout(c, d);
    EXPECT_EQ(c.numberOfMeshVertices(), 0);
    surface.indices = triangle;
    surface.vertices = nullptr;

    QV::MeshSharedMemoryContainer lines;
    VL::Vector3<float> ends[4] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    lines.numVertices = 1;
    lines.vertices = points;
    // Two lines have four end points. They become the four vertices of the second mesh, and its
    // line indices simply count up, so entry 3 is 3. The single point goes to the first mesh.
    lines.numLines = 2;
    lines.lineEndPoints = ends;
    answer(Reply{kv::XRIPCReturnLineMesh, written(lines), {}});
    VL::Mesh sparse, sparseLines;
    client_->call_GetSparseMap(sparse, sparseLines);
    EXPECT_EQ(sparse.numberOfMeshVertices(), 1);
    EXPECT_EQ(sparseLines.numberOfMeshVertices(), 4);
    ASSERT_EQ(sparseLines.numberOfMeshLines(), 2);
    EXPECT_EQ(sparseLines.meshLines()[3], 3u);

    // A reply of another type than the call expects is ignored.
    answer(Reply{kv::XRIPCReturnDenseMesh, written(lines), {}});
    VL::Mesh untouched;
    client_->call_GetGlobalSparseLineMap(untouched);
    EXPECT_EQ(untouched.numberOfMeshVertices(), 0);
}

TEST_F(ClientCallsTest, VisibleFrameIsCopiedOutOfTheReply) {
    // The container's matrix is left as constructed: the call hands back just the frame.
    QV::ColorFrameContainer container;
    container.frame = VL::ColorFrame(new VL::ColorFrame::That{kv::testing::makeFrame(16, 8)});
    unsigned char* none = nullptr;
    // Measured and written by hand here, since the helper above passes no ownership argument.
    Bytes bytes(QV::writeToBufferAndAdvance(container, none, VL::OwnImage));
    unsigned char* cursor = bytes.data();
    QV::writeToBufferAndAdvance(container, cursor, VL::OwnImage);
    answer(Reply{kv::XRIPCReturnColorFrame, bytes, {}});
    VL::ColorFrame frame;
    EXPECT_EQ(client_->call_ReadLastVisibleFrame(frame, 2.0), 0);
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(std::memcmp(frame.yData(), container.frame.yData(), frame.ySize()), 0);
    EXPECT_EQ(onlyRequest().channel, 2);

    // The same bytes labelled as a depth frame: the type is checked before the content, giving 6
    // and a frame that stays invalid.
    answer(Reply{kv::XRIPCReturnDepthFrame, bytes, {}});
    VL::ColorFrame other;
    EXPECT_EQ(client_->call_ReadLastVisibleFrame(other, 2.0), 6);
    EXPECT_FALSE(other.isValid());
}

// The exact request of every call that carries arguments, in the byte order of the channel's
// layout: a writer that runs its writes in another order fails here whatever the compiler.
TEST_F(ClientCallsTest, RequestBytesOfEveryCallWithArguments) {
    QV::XRSessionSettings settings;
    settings.trackingMode = 3;
    QV::XRPose last;
    last.timestamp = 6.5;
    const float values[3] = {0.25f, -1.0f, 3.5f};
    // These small builders put the expected bytes together without the client's own writing code,
    // so a mistake there cannot appear on both sides of the comparison.
    auto raw = [](const void* p, size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        return Bytes(b, b + n);
    };
    auto text = [](const std::string& t) {
        Bytes b;
        // The length in front of the text includes its own 8 bytes: "map" gives 11.
        append(b, uint64_t{8 + t.size()});
        b.insert(b.end(), t.begin(), t.end());
        return b;
    };
    // Parts are appended in the order listed, which makes that order the one the test demands on
    // the wire.
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& part : parts) b.insert(b.end(), part.begin(), part.end());
        return b;
    };
    auto u32 = [](uint32_t v) {
        Bytes b;
        append(b, v);
        return b;
    };
    auto f64 = [](double v) {
        Bytes b;
        append(b, v);
        return b;
    };
    // One row per call: what to invoke, and the id, channel and argument bytes that must arrive.
    // The name only labels a failure.
    struct Case {
        const char* name;
        uint32_t id;
        int channel;  // 0 very low, 1 low, 2 mid, 3 high
        std::function<void(QV::XRIPCClient&)> call;
        Bytes expected;
    };
    // The order of arguments is not the same everywhere: ReadLastWorldPose sends the frame of
    // reference and then the time, while PredictWorldPose sends the time first. Some rows capture
    // settings, last and values by reference, so these must live until the loop is done.
    const Case cases[] = {
        {"Start", kv::XRIPCStart, 1, [&](QV::XRIPCClient& c) { c.call_Start(settings); },
         raw(&settings, sizeof settings)},
        {"SetTrackerPaused", kv::XRIPCSetTrackerPaused, 1,
         [](QV::XRIPCClient& c) { c.call_SetTrackerPaused(true); }, Bytes{1}},
        {"ReadLastWorldPose", kv::XRIPCReadLastWorldPose, 1,
         [](QV::XRIPCClient& c) {
             // Outputs such as this pose exist only because the call needs them; nothing looks at
             // them afterwards.
             QV::XRPose p;
             c.call_ReadLastWorldPose(QV::XRFrameOfReference(5), p, 2.75);
         },
         join({u32(5), f64(2.75)})},
        {"PredictWorldPose", kv::XRIPCPredictWorldPose, 1,
         [](QV::XRIPCClient& c) {
             QV::XRPose p;
             c.call_PredictWorldPose(QV::XRFrameOfReference(4), -1.25, p);
         },
         join({f64(-1.25), u32(4)})},
        {"UltraLowLatencyPredictWorldPose", kv::XRIPCUltraLowLatencyPredictWorldPose, 0,
         [&](QV::XRIPCClient& c) {
             QV::XRPose p;
             c.call_UltraLowLatencyPredictWorldPose(QV::XRFrameOfReference(2), 9.5, p, last);
         },
         join({f64(9.5), u32(2), raw(&last, sizeof last)})},
        {"ReadLastVisibleFrame", kv::XRIPCReadLastVisibleFrame, 2,
         [](QV::XRIPCClient& c) {
             VL::ColorFrame f;
             c.call_ReadLastVisibleFrame(f, 0.5);
         },
         f64(0.5)},
        {"ReadLastDepthFrame", kv::XRIPCReadLastDepthFrame, 2,
         [](QV::XRIPCClient& c) {
             VL::DepthFrame f;
             c.call_ReadLastDepthFrame(f, 1.5);
         },
         f64(1.5)},
        {"ReadLastStereoPair copying", kv::XRIPCReadLastStereoPair, 2,
         [](QV::XRIPCClient& c) {
             // The two forms of the stereo call share id and channel. They differ in the number
             // after the time: 2 with FirstAlternative here, 1 with OwnImageAndMesh in the
             // callback form.
             VL::MultiCameraColorFrame f;
             c.call_ReadLastStereoPair(f, 4.0, VL::FirstAlternative);
         },
         join({f64(4.0), u32(2)})},
        {"ReadLastStereoPair callback", kv::XRIPCReadLastStereoPair, 2,
         [](QV::XRIPCClient& c) { c.call_ReadLastStereoPair(8.0, VL::OwnImageAndMesh, nullptr, nullptr); },
         join({f64(8.0), u32(1)})},
        {"ReadTrackingStatus", kv::XRIPCReadTrackingStatus, 3,
         [](QV::XRIPCClient& c) {
             QV::XRTrackingStatus s;
             c.call_ReadTrackingStatus(s, "map");
         },
         text("map")},
        {"SetNumericalProperty", kv::XRIPCSetNumericalProperty, 1,
         [&](QV::XRIPCClient& c) { c.call_SetNumericalProperty(QV::XRNumericalProperty(7), values, 3); },
         join({u32(7), u32(3), raw(values, sizeof values)})},
        {"GetNumericalProperty", kv::XRIPCGetNumericalProperty, 1,
         [](QV::XRIPCClient& c) {
             float out[15];
             int count = 0;
             c.call_GetNumericalProperty(QV::XRNumericalProperty(9), out, count);
         },
         u32(9)},
        {"SetDynamicOptions", kv::XRIPCSetDynamicOptions, 3,
         [](QV::XRIPCClient& c) { c.call_SetDynamicOptions("{\"a\":1}"); }, text("{\"a\":1}")},
    };
    // One plain acknowledgement serves all rows, because only the requests are judged and the
    // results of the calls are dropped.
    answer(Reply{kv::XRIPCReturnAcknowledgement, {}, {}});
    for (const Case& c : cases) {
        // Cleared for each row, as onlyRequest expects to find exactly one entry.
        service_.clearJournal();
        c.call(*client_);
        const Request request = onlyRequest();
        EXPECT_EQ(request.id, c.id) << c.name;
        EXPECT_EQ(request.channel, c.channel) << c.name;
        EXPECT_EQ(request.arguments, c.expected) << c.name;
    }
}

TEST_F(ClientCallsTest, CallsWithoutStatusIgnoreFailures) {
    answer(Reply{kv::XRIPCReturnAcknowledgement, {}, {}});
    client_->call_Stop();
    client_->call_Reset();
    client_->call_ResetPlaneDetection();
    client_->call_SetTrackerPaused(true);
    // The journal keeps the order of the calls: 0 is the stop, 1 the reset, 2 the plane reset and
    // 3 the pause, whose argument true travels as a single byte 1.
    const auto journal = service_.journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].id, kv::XRIPCStop);
    EXPECT_EQ(journal[2].id, kv::XRIPCResetPlaneDetection);
    EXPECT_EQ(journal[3].arguments, Bytes({1}));
    EXPECT_EQ(client_->call_LastError(), nullptr);

    // The ultra-low-latency prediction travels on its own channel with the caller's last pose.
    answer(poseReply(8.0));
    QV::XRPose last, out;
    last.timestamp = 7.0;
    client_->call_UltraLowLatencyPredictWorldPose(QV::XRFrameOfReferenceDefault, 3.0, out, last);
    EXPECT_EQ(out.timestamp, 8.0);
    // The journal still holds the earlier requests, so the newest one is taken from its end.
    const Request ull = service_.journal().back();
    EXPECT_EQ(ull.channel, 0);
    // 8 bytes of time, 4 of frame of reference and the 512-byte pose make 524, so the pose starts
    // at offset 12.
    ASSERT_EQ(ull.arguments.size(), 8u + 4 + 512);
    EXPECT_EQ(std::memcmp(ull.arguments.data() + 12, &last, 512), 0);
}

}  // namespace
