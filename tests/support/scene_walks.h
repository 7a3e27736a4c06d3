#pragma once

// Scene tests walk their whole path in the optimised trees. The sanitizer trees (and any other
// unoptimised one) run the same code many times slower, so there they walk the shortest stretch
// that still shows the behaviour, on a smaller image where the test says so.

#ifndef VANTORIX_SHORT_SCENE_WALKS
#define VANTORIX_SHORT_SCENE_WALKS 0
#endif

namespace kv::test {

constexpr bool kShortSceneWalks = VANTORIX_SHORT_SCENE_WALKS != 0;

// Frames to walk: the whole path, or the short stretch.
constexpr int sceneWalkFrames(int whole, int shortStretch) {
    return kShortSceneWalks ? shortStretch : whole;
}

}  // namespace kv::test
