/*
 * Checks an adapter that takes a frame and a pose separately and hands the latest of both out
 * together. It answers only when it has both and the pose holds no NaN; otherwise it returns false
 * and leaves the caller's output alone. The frame is passed on by shared reference, which the
 * tests check through its address and its use count.
 */
#include "roomlayout/tracker_room_layout_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kv {
namespace {

// The adapter only carries the frame's shared reference and never looks inside it.
std::shared_ptr<MultiCameraColorFrame> opaqueFrame() {
    // Only the address is used, as a non-null value to compare.
    static int storage = 0;
    // The aliasing constructor counts owners through a new int while pointing at storage, so each
    // call starts with a count of 1.
    return std::shared_ptr<MultiCameraColorFrame>(std::make_shared<int>(0),
                                                  reinterpret_cast<MultiCameraColorFrame*>(&storage));
}

// Identity with at most one value replaced; a negative index replaces none. Translation starts at
// m[9].
Affine3x4 pose(int nanAt = -1, float value = std::nanf("")) {
    Affine3x4 p;
    p.setIdentity();
    if (nanAt >= 0) p.m[nanAt] = value;
    return p;
}

TEST(TrackerRoomLayoutAdapter, AnswersOnlyWithFrameAndUsablePose) {
    // NaN is tried in both rotation and translation. An infinite value still passes, as only NaN
    // makes a pose unusable.
    struct Case {
        const char* name;
        bool setFrame;
        bool setPose;
        int badIndex;
        float badValue;
        bool expected;
    } cases[] = {
        {"new adapter", false, false, -1, 0, false},
        {"frame alone", true, false, -1, 0, false},
        {"pose alone", false, true, -1, 0, false},
        {"NaN rotation value", true, true, 4, std::nanf(""), false},
        {"NaN translation value", true, true, 10, std::nanf(""), false},
        {"infinite translation", true, true, 9, std::numeric_limits<float>::infinity(), true},
        {"frame and pose", true, true, -1, 0, true},
    };
    for (const Case& c : cases) {
        TrackerRoomLayoutAdapter adapter;
        const auto frame = opaqueFrame();
        if (c.setFrame) adapter.setFrame(frame);
        if (c.setPose) adapter.setPose(pose(c.badIndex, c.badValue));
        FrameAndPose out;
        // A marker that no pose in the table has at m[0], so any write to out shows.
        out.pose.m[0] = 42.0f;
        EXPECT_EQ(adapter.getLatest(out), c.expected) << c.name;
        if (c.expected) {
            EXPECT_EQ(out.frame.get(), frame.get()) << c.name;
            // Rows without a bad value have index -1 and compare element 0 instead.
            EXPECT_EQ(out.pose.m[c.badIndex >= 0 ? c.badIndex : 0],
                      pose(c.badIndex, c.badValue).m[c.badIndex >= 0 ? c.badIndex : 0]);
        } else {
            EXPECT_EQ(out.pose.m[0], 42.0f) << c.name << ": out must stay untouched";
            EXPECT_FALSE(out.frame) << c.name;
        }
    }
}

TEST(TrackerRoomLayoutAdapter, LatestValuesWinAndFrameIsShared) {
    TrackerRoomLayoutAdapter adapter;
    auto first = opaqueFrame();
    adapter.setFrame(first);
    adapter.setPose(pose());
    Affine3x4 moved = pose();
    moved.m[9] = 3.0f;
    adapter.setPose(moved);
    FrameAndPose out;
    ASSERT_TRUE(adapter.getLatest(out));
    EXPECT_EQ(out.pose.m[9], 3.0f);
    EXPECT_EQ(first.use_count(), 3) << "test, adapter and out share the one frame";
}

}  // namespace
}  // namespace kv
