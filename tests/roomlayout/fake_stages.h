/*
 * Stands in for the two stages of the room layout pipeline, so that a test can dictate their
 * results and watch their calls. A test fills a FakeStageScript and hands it to
 * fakeStageFactories(); the stages made there share that one script, read their orders from it and
 * write their observations back. Stage one returns the scripted planes, stage two passes on what
 * it is given, and RecordingListener notes the events that come out at the end. Only the four
 * counters are atomic, so the script's other fields must be set before a step starts and read once
 * it has finished.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "roomlayout/plane_estimator.h"
#include "roomlayout/plane_event_listener.h"
#include "roomlayout/stage_factory.h"

namespace kv::test {

// What the fake stages do, shared with the test that drives them.
struct FakeStageScript {
    std::atomic<int> stageOneProcessCalls{0};
    std::atomic<int> stageTwoProcessCalls{0};
    std::atomic<int> stageOneResets{0};
    std::atomic<int> stageTwoResets{0};
    // When false, stage one's process() returns a null state, as if it had nothing to compute
    // from.
    bool stageOneGivesState = true;
    // Planes the next computations find, one list per step (the last one repeats).
    std::vector<std::vector<PlaneRecord>> found;
    // Reported again by each computation of stage two until the test changes it.
    std::vector<PlaneRecord> removed;
    // Position in found. It advances only when a list is handed out, so a throwing step or an
    // empty script leaves it alone.
    std::size_t computeCalls = 0;
    // Runs inside stage one's compute, on the pipeline's queue.
    std::function<void()> duringCompute;
    bool throwInCompute = false;
    PlaneKinds lastKinds;
    // Per step, in order: the kinds asked for and what the data source answered.
    std::vector<PlaneKinds> kindsSeen;
    // Has the same index as kindsSeen, because stage one's process() appends to both.
    std::vector<bool> sourceAnswered;
    FrameAndPose lastLatest;
};

class FakeEstimator : public PlaneEstimator {
  public:
    explicit FakeEstimator(std::shared_ptr<FakeStageScript> script) : script_(std::move(script)) {}
    void reset() override { ++script_->stageOneResets; }
    State prepare(const PlaneKinds&, TrackerDataSource*) override { return nullptr; }
    // Notes the request before deciding on a state, so a step that yields null is recorded too.
    State process(const PlaneKinds& kinds, const std::shared_ptr<RoomLayoutDataSource>& source) override {
        ++script_->stageOneProcessCalls;
        script_->lastKinds = kinds;
        script_->kindsSeen.push_back(kinds);
        script_->sourceAnswered.push_back(source->getLatest(script_->lastLatest));
        return script_->stageOneGivesState ? std::make_shared<EstimatorState>() : nullptr;
    }
    std::vector<PlaneRecord> compute(const PlaneKinds&, const State&) override {
        // The hook runs before the throw, so a test can combine the two and still see the hook's
        // effects.
        if (script_->duringCompute) script_->duringCompute();
        if (script_->throwInCompute) throw std::runtime_error("stage failed");
        // Must come before the clamp below, where size() - 1 would wrap around for an empty list.
        if (script_->found.empty()) return {};
        // With two lists in found, successive computations use index 0, 1, 1 and so on.
        const std::size_t step = std::min(script_->computeCalls++, script_->found.size() - 1);
        return script_->found[step];
    }

  private:
    std::shared_ptr<FakeStageScript> script_;
};

// Publishes what stage one found and removes what the script says.
class FakeLayoutStage : public LayoutStage {
  public:
    explicit FakeLayoutStage(std::shared_ptr<FakeStageScript> script) : script_(std::move(script)) {}
    void reset() override { ++script_->stageTwoResets; }
    State prepare(const PlaneKinds&, TrackerDataSource*, const PlaneEstimator::State&) override {
        return nullptr;
    }
    State process(const PlaneKinds&, const std::shared_ptr<RoomLayoutDataSource>&,
                  const PlaneEstimator::State&) override {
        ++script_->stageTwoProcessCalls;
        return std::make_shared<EstimatorState>();
    }
    void compute(const std::vector<PlaneRecord>& records, const State&, std::vector<PlaneRecord>& published,
                 std::vector<PlaneRecord>& removed) override {
        // Replaces both outputs, so nothing from an earlier step can linger in them.
        published = records;
        removed = script_->removed;
    }

  private:
    std::shared_ptr<FakeStageScript> script_;
};

// The lambdas hold the script by shared pointer, so it outlives the test's own reference. They
// ignore their arguments, and a stage created again continues with the same script and counters.
inline StageFactories fakeStageFactories(const std::shared_ptr<FakeStageScript>& script) {
    StageFactories factories;
    factories.makeStageOne = [script](std::int32_t, const Json::object&) {
        return std::unique_ptr<PlaneEstimator>(new FakeEstimator(script));
    };
    factories.makeStageTwo = [script](std::int32_t) {
        return std::unique_ptr<LayoutStage>(new FakeLayoutStage(script));
    };
    return factories;
}

// Records the listener calls, in order, as "a5", "u5", "r5".
class RecordingListener : public PlaneEventListener {
  public:
    void onPlaneAdded(const PlaneRecord& r) override { note('a', r); }
    void onPlaneUpdated(const PlaneRecord& r) override { note('u', r); }
    void onPlaneRemoved(const PlaneRecord& r) override { note('r', r); }
    // Returns a copy taken under the lock, so the caller can inspect it while further events
    // arrive.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

  private:
    void note(char kind, const PlaneRecord& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::string(1, kind) + std::to_string(r.id));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A horizontal plane at y = d with y pointing down: for d = 1.6, a point at y = 1.6 gives -1.6 +
// 1.6 = 0.
inline PlaneRecord groundRecord(std::uint64_t id, double d) {
    PlaneRecord r;
    r.kind = kPlaneKindGround;
    r.id = id;
    r.plane = {0, -1, 0, d};
    return r;
}

}  // namespace kv::test
