/*
 * Checks the line sent to a debugger, first through the helpers that derive the program name and
 * build the frame, then through printToDebugger() as recorded by the session fixture.
 */
#include "session/debugger_print.h"

#include "session_test_support.h"

#include <thread>

namespace {

using DebuggerPrintTest = SessionTest;

TEST(DebuggerPrintName, IsTheLastPathComponentWithoutExtension) {
    // Both slash styles separate components and only the last extension is cut. The path length,
    // not the name length, decides whether a path is too large.
    const struct {
        std::string path, name;
    } cases[] = {
        {"/usr/bin/viewer.exe", "viewer"},
        {"C:\\Apps\\viewer.exe", "viewer"},
        {"/opt/tools/viewer", "viewer"},
        {"viewer.tar.gz", "viewer.tar"},
        {"/" + std::string(258, 'a') + ".x", "UNKNOWN-PathIsTooLarge"},  // 261 characters
        {"/" + std::string(259, 'a'), "UNKNOWN-PathIsTooLarge"},         // fills all 260
        {"/" + std::string(258, 'a'), std::string(258, 'a')},            // 259 fit
    };
    for (const auto& c : cases) EXPECT_EQ(kv::debuggerPrintProgramName(c.path), c.name) << c.path;
}

TEST(DebuggerPrintLine, FramesNameThreadAndMessage) {
    EXPECT_EQ(kv::debuggerPrintLine("viewer", 42, "x"), "[viewer (42)] - x\n");
}

TEST_F(DebuggerPrintTest, GoesToTheDebuggerOnlyAndCutsLongMessages) {
    // Longer than the message limit. The cut applies to the message alone, so the frame and the
    // final newline survive.
    const std::string longMessage(20000, 'm');
    kv::printToDebugger("%s", longMessage.c_str());
    kv::printToDebugger("value %d", 7);
    const auto lines = debuggerLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string frame = "[session_tests (" + std::to_string(gettid()) + ")] - ";
    EXPECT_EQ(lines[0], frame + std::string(kv::kDebuggerPrintMaxMessage, 'm') + "\n");
    EXPECT_EQ(lines[1], frame + "value 7\n");
    EXPECT_TRUE(messageBoxes().empty());
}

TEST_F(DebuggerPrintTest, NamesTheCallingThread) {
    int64_t other = 0;
    // The id is taken inside the thread, and join() makes both it and the recorded line ready to
    // read.
    std::thread([&] {
        other = gettid();
        kv::printToDebugger("from a thread");
    }).join();
    ASSERT_EQ(debuggerLines().size(), 1u);
    EXPECT_NE(debuggerLines()[0].find("(" + std::to_string(other) + ")] - from a thread\n"),
              std::string::npos);
}

}  // namespace
