/*
 * Runs the room-layout pipeline on scripted fake stages and checks what reaches its listener, when
 * it counts as busy and which queue its work runs on. A test scripts what the computation finds,
 * calls run, then compares the listener's recorded calls, where "a5" stands for plane 5 added,
 * "u5" for updated and "r5" for removed. When the last argument of run is true, the results are in
 * as it returns; when it is false, the test has to wait on a gate, on drain or on the pipeline's
 * destruction. A separate test at the end covers how a plane estimator gets the tracker behind a
 * source.
 */
#include "roomlayout/room_layout_pipeline.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "../core/gate.h"
#include "../core/kernel_thread_name.h"
#include "fake_stages.h"
#include "fake_tracker.h"
#include "platform/thread_id.h"
#include "roomlayout/tracker_room_layout_adapter.h"

namespace kv {
namespace {

using test::FakeStageScript;
using test::groundRecord;
using test::RecordingListener;

// The script is shared with the fake stages, so a test can change it after the pipeline has been
// built.
struct PipelineFixture : ::testing::Test {
    std::shared_ptr<FakeStageScript> script = std::make_shared<FakeStageScript>();
    std::shared_ptr<RoomLayoutDataSource> source = std::make_shared<TrackerRoomLayoutAdapter>();
    RecordingListener listener;
    // Declared last because its initialiser reads script, and so that it is destroyed before the
    // listener it calls.
    std::unique_ptr<RoomLayoutPipeline> pipeline{
        new RoomLayoutPipeline(2, 2, Json::object(), test::fakeStageFactories(script))};

    void SetUp() override { pipeline->setListener(&listener); }
};

TEST_F(PipelineFixture, IdsDecideAddedUpdatedAndRemoved) {
    PlaneRecord neverPublished = groundRecord(9, 1.0);
    // One list for each of the four runs: id 5, id 5 moved, nothing, id 5 again, which gives a5,
    // u5, r5, u5.
    script->found = {{groundRecord(5, 1.0)}, {groundRecord(5, 1.1)}, {}, {groundRecord(5, 1.2)}};
    pipeline->run(source, {1}, true);
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"a5"})) << "wait returns after the listener calls";
    pipeline->run(source, {1}, true);
    script->removed = {neverPublished, groundRecord(5, 1.1)};
    pipeline->run(source, {1}, true);
    script->removed.clear();
    pipeline->run(source, {1}, true);
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"a5", "u5", "r5", "u5"}))
        << "an unpublished removal is not reported; a republished id is an update";

    pipeline->reset();
    EXPECT_EQ(script->stageOneResets, 1);
    EXPECT_EQ(script->stageTwoResets, 1);
    pipeline->run(source, {1}, true);
    EXPECT_EQ(listener.calls().back(), "a5") << "after reset the id is new again";
    EXPECT_EQ(script->lastKinds, (PlaneKinds{1}));
}

TEST_F(PipelineFixture, BusyStepCallsNoStage) {
    Gate gate;
    // Holds the computation inside the stage until the gate opens. The gate is a local taken by
    // reference, so the computation has to end before the test body does.
    script->duringCompute = [&] { gate.pass(); };
    script->found = {{groundRecord(1, 1.0)}};
    pipeline->run(source, {1}, false);
    // Without this wait the checks below would race with the start of the computation.
    ASSERT_TRUE(gate.waitUntilEntered());
    EXPECT_TRUE(pipeline->isBusy());
    pipeline->run(source, {1}, false);
    // Empty kinds are turned away too while a computation is pending; both process counts stay at
    // 1.
    pipeline->run(source, {}, false);
    EXPECT_EQ(script->stageOneProcessCalls, 1);
    EXPECT_EQ(script->stageTwoProcessCalls, 1);
    gate.open();
    pipeline->drain();
    EXPECT_FALSE(pipeline->isBusy());
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"a1"}));
}

TEST_F(PipelineFixture, NoStateLeavesThePipelineIdle) {
    script->stageOneGivesState = false;
    pipeline->run(source, {1}, false);
    // No wait is needed here: without a state nothing is queued, so run itself has to leave the
    // pipeline idle.
    EXPECT_FALSE(pipeline->isBusy());
    EXPECT_EQ(script->stageTwoProcessCalls, 0);
    script->stageOneGivesState = true;
    pipeline->run(source, {1}, true);
    EXPECT_EQ(script->stageOneProcessCalls, 2) << "the next step tries again";
    EXPECT_EQ(script->stageTwoProcessCalls, 1);
}

TEST_F(PipelineFixture, ThrowingComputeClearsBusy) {
    script->throwInCompute = true;
    script->found = {{groundRecord(3, 1.0)}};
    pipeline->run(source, {1}, true);
    EXPECT_FALSE(pipeline->isBusy());
    EXPECT_TRUE(listener.calls().empty()) << "the failed step's results are dropped";
    script->throwInCompute = false;
    pipeline->run(source, {1}, true);
    // It is a3 and not u3, so the dropped plane was never noted as published.
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"a3"}));
}

TEST_F(PipelineFixture, DestructionWaitsForTheQueuedComputation) {
    Gate gate;
    script->duringCompute = [&] { gate.pass(); };
    script->found = {{groundRecord(4, 1.0)}};
    pipeline->run(source, {1}, false);
    ASSERT_TRUE(gate.waitUntilEntered());
    // The opening comes from another thread because reset blocks this one until the computation
    // ends. Either may go first.
    std::thread opener([&] { gate.open(); });
    pipeline.reset();
    opener.join();
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"a4"}));
}

TEST(RoomLayoutPipeline, KindsWithoutStagesDoNothing) {
    RoomLayoutPipeline pipeline(7, 2, Json::object());
    RecordingListener listener;
    pipeline.setListener(&listener);
    pipeline.run(std::make_shared<TrackerRoomLayoutAdapter>(), {1}, true);
    EXPECT_FALSE(pipeline.isBusy());
    EXPECT_TRUE(listener.calls().empty());
}

TEST(RoomLayoutPipeline, QueueRunsAtTheLowestPriority) {
    RoomLayoutPipeline pipeline(2, 2, Json::object());
    // Linux keeps at most 15 characters of a thread name, so a longer label could not match the
    // name read back below.
    EXPECT_LE(std::string(roomLayoutQueueLabel).size(), 15u);
    EXPECT_EQ(pipeline.queue()->label(), roomLayoutQueueLabel);
    EXPECT_EQ(pipeline.queue()->kind(), CXX_DISPATCH_QUEUE_KIND_SERIAL);
    EXPECT_EQ(pipeline.queue()->priority(), CXX_DISPATCH_PRIORITY_LOWEST);
    std::int64_t thread = 0;
    int nice = 0;
    cxx_dispatch_sync(pipeline.queue(), [&] {
        thread = platform::currentThreadId();
        errno = 0;
        // On Linux the nice value belongs to the thread, so a thread id is passed where a process
        // id is usual; 19 is the weakest value.
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    });
    EXPECT_EQ(nice, 19);
    EXPECT_EQ(kernelThreadName(thread), roomLayoutQueueLabel);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Leaves process to the interface, which hands prepare the source's tracker, if it is one.
struct TrackerSideEstimator : PlaneEstimator {
    TrackerDataSource* seen = nullptr;
    int prepared = 0;
    void reset() override {}
    State prepare(const PlaneKinds&, TrackerDataSource* source) override {
        ++prepared;
        seen = source;
        return nullptr;
    }
    std::vector<PlaneRecord> compute(const PlaneKinds&, const State&) override { return {}; }
};

TEST(PlaneEstimator, ProcessFindsTheTrackerBehindTheSource) {
    TrackerSideEstimator estimator;
    auto tracker = std::make_shared<test::FakeTrackerDataSource>();
    EXPECT_FALSE(estimator.process({1}, tracker));
    EXPECT_EQ(estimator.seen, static_cast<TrackerDataSource*>(tracker.get()));
    // The first call left seen set, so a null afterwards shows that prepare ran again and was
    // handed no tracker.
    estimator.process({1}, std::make_shared<TrackerRoomLayoutAdapter>());
    EXPECT_EQ(estimator.prepared, 2);
    EXPECT_EQ(estimator.seen, nullptr) << "the front end's source is no tracker";
}

}  // namespace
}  // namespace kv
