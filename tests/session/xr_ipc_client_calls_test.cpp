#include "QV/XRContainers.h"
#include "QV/XRIPCClient.h"

#include "../sensor/frames/color_frame_test_frames.h"
#include "in_process_service.h"
#include "sensor/frames/color_frame_that.h"
#include "session/xr_ipc_client_that.h"
#include "session_test_support.h"

#include <cmath>
#include <cstring>

namespace {

using testsupport::append;
using testsupport::Reply;
using testsupport::Request;
using testsupport::statusReply;
using Bytes = std::vector<unsigned char>;

Reply poseReply(double timestamp, size_t size = 512) {
    QV::XRPose pose;
    pose.timestamp = timestamp;
    Reply reply{kv::XRIPCReturnPose, Bytes(size, 0), {}};
    std::memcpy(reply.payload.data(), &pose, std::min<size_t>(size, 512));
    return reply;
}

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
        ASSERT_TRUE(service_.start());
        client_ = std::make_unique<QV::XRIPCClient>(new QV::XRIPCClient::That);
        ASSERT_TRUE(client_->initialize());
    }
    void TearDown() override {
        client_.reset();
        SessionTest::TearDown();
    }
    void answer(Reply reply) {
        service_.answerWith([reply](const Request&) { return reply; });
    }
    Request onlyRequest() {
        const auto journal = service_.journal();
        EXPECT_EQ(journal.size(), 1u);
        return journal.empty() ? Request{} : journal.back();
    }

    testsupport::InProcessService service_;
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
    for (const Case& c : cases) {
        clearRecords();
        answer(c.reply);
        QV::XRPose untouched;
        EXPECT_EQ(client_->call_ReadLastWorldPose(QV::XRFrameOfReferenceDefault, untouched, 0), c.status);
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
    answer(Reply{kv::XRIPCReturnBool, {7}, {}});
    EXPECT_TRUE(client_->call_Start(settings));
    const Request request = onlyRequest();
    ASSERT_EQ(request.arguments.size(), 80u);
    EXPECT_EQ(std::memcmp(request.arguments.data(), &settings, 80), 0);
    answer(Reply{kv::XRIPCReturnBool, {0}, {}});
    EXPECT_FALSE(client_->call_Start(settings));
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
    EXPECT_EQ(client_->call_SetNumericalProperty(QV::AppUsageHint, values, 16), -1);
    EXPECT_TRUE(printed("call_SetNumericalProperty failed: nValues must be < 16"));
    EXPECT_EQ(client_->call_SetNumericalProperty(QV::AppUsageHint, values, -1), -1);
    EXPECT_TRUE(service_.journal().empty());
    EXPECT_EQ(client_->call_SetNumericalProperty(QV::AppUsageHint, values, 15), 0);
    const Request request = onlyRequest();
    ASSERT_EQ(request.arguments.size(), 68u);
    EXPECT_EQ(request.arguments[0], 1);
    EXPECT_EQ(request.arguments[4], 15);
    EXPECT_EQ(std::memcmp(request.arguments.data() + 8, values, 60), 0);

    float read[15] = {};
    int count = 99;
    answer(Reply{kv::XRIPCReturnAcknowledgement, {}, {}});
    EXPECT_EQ(client_->call_GetNumericalProperty(QV::AppUsageHint, read, count), 0);
    EXPECT_EQ(count, 99);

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
    Bytes text = {13, 0, 0, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(onlyRequest().arguments, text);
    EXPECT_EQ(onlyRequest().channel, 3);

    QV::PerformanceMetrics metrics;
    metrics.values[0] = 5;
    answer(statusReply(1, ""));  // 12 bytes: shorter than the record
    client_->call_GetCurrentMetrics(metrics);
    EXPECT_EQ(metrics.values[0], 5u);

    QV::QorvaneInternalState state(nullptr);
    answer(Reply{12, Bytes(1344, 3), {}});
    client_->call_GetCurrentQorvaneInternalState(state);
    EXPECT_EQ(state.that()->bytes[1343], 3);

    service_.clearJournal();
    answer(statusReply(0, ""));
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
    const Bytes first = written(surface);

    Bytes both = first;
    Bytes second = first;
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
    EXPECT_EQ(dense.meshPerVertexNormals()[2].x, 1.f);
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
    QV::ColorFrameContainer container;
    container.frame = VL::ColorFrame(new VL::ColorFrame::That{kv::testing::makeFrame(16, 8)});
    unsigned char* none = nullptr;
    Bytes bytes(QV::writeToBufferAndAdvance(container, none, VL::OwnImage));
    unsigned char* cursor = bytes.data();
    QV::writeToBufferAndAdvance(container, cursor, VL::OwnImage);
    answer(Reply{kv::XRIPCReturnColorFrame, bytes, {}});
    VL::ColorFrame frame;
    EXPECT_EQ(client_->call_ReadLastVisibleFrame(frame, 2.0), 0);
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(std::memcmp(frame.yData(), container.frame.yData(), frame.ySize()), 0);
    EXPECT_EQ(onlyRequest().channel, 2);

    answer(Reply{kv::XRIPCReturnDepthFrame, bytes, {}});
    VL::ColorFrame other;
    EXPECT_EQ(client_->call_ReadLastVisibleFrame(other, 2.0), 6);
    EXPECT_FALSE(other.isValid());
}

TEST_F(ClientCallsTest, CallsWithoutStatusIgnoreFailures) {
    answer(Reply{kv::XRIPCReturnAcknowledgement, {}, {}});
    client_->call_Stop();
    client_->call_Reset();
    client_->call_ResetPlaneDetection();
    client_->call_SetTrackerPaused(true);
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
    const Request ull = service_.journal().back();
    EXPECT_EQ(ull.channel, 0);
    ASSERT_EQ(ull.arguments.size(), 8u + 4 + 512);
    EXPECT_EQ(std::memcmp(ull.arguments.data() + 12, &last, 512), 0);
}

}  // namespace
