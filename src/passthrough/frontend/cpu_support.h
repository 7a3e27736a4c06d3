#pragma once

namespace norvik {

// True when the processor has SSE4.1, which the solvers need.
bool processorHasSse41();

// Replaces the test (null restores OpenCV's); returns the previous one. For tests that emulate
// another processor.
using ProcessorTest = bool (*)();
ProcessorTest replaceSse41Test(ProcessorTest test);

}  // namespace norvik
