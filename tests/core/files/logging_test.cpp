/*
 * Follows log messages from the level macros to their outputs: the recorder, standard error and,
 * when switched on, a log file under the documents folder. Verbosity, the file switch and the open
 * file are state shared by the whole process, so the tests work through a recorder and, where the
 * file matters, a temporary home. Standard error is captured around the logging calls, and the
 * file is read back by path and compared with the exact expected text.
 */
#include "core/files/logging.h"

#include "core/files/smart_path.h"
#include "../../support/log_recorder.h"
#include "../../support/temporary_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kv {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes behind each match, so matches do not overlap. The text sought must not be
    // empty, or the position would never advance.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Written once per opening of the file. It has no leading space, whereas each message in the file
// is its console line with one space in front.
const std::string kStart = "Starting new log. ---------------------------\n";

TEST(Logging, LevelGateFollowsTheSignedVerbosity) {
    struct Case {
        int verbosity;
        std::vector<std::string> expected;
    };
    // A message passes when its level (0 error, 1 warning, 2 info) is not above the verbosity.
    // Only the low byte counts, read as signed: 258 is 256 + 2 and acts as 2, while 255 becomes
    // -1, below even the error level, so nothing is printed.
    const Case cases[] = {
        {2, {"ERROR: e\n", "WARNING: w\n", "INFO: i\n"}},
        {5, {"ERROR: e\n", "WARNING: w\n", "INFO: i\n"}},
        {1, {"ERROR: e\n", "WARNING: w\n"}},
        {0, {"ERROR: e\n"}},
        {-1, {}},
        {258, {"ERROR: e\n", "WARNING: w\n", "INFO: i\n"}},  // low byte 2
        {255, {}},                                           // low byte -1
        {128, {}},                                           // low byte -128
    };
    for (const Case& c : cases) {
        // A new recorder for each case keeps lines logged at the previous verbosity out of the
        // comparison.
        test::LogRecorder recorder;
        EXPECT_TRUE(VL::setConsoleLoggingVerbosity(c.verbosity));
        KV_LOG_ERROR("e");
        KV_LOG_WARNING("w");
        KV_LOG_INFO("i");
        EXPECT_EQ(recorder.lines(), c.expected) << c.verbosity;
    }
}

TEST(Logging, StartsAtVerbosityTwoWithoutFile) {
    // Every other test puts the logger back to this state when it ends.
    EXPECT_EQ(consoleLoggingVerbosity(), 2);
    EXPECT_FALSE(consoleLoggingToFile());
}

TEST(Logging, SuppressedCallDoesNotEvaluateItsArguments) {
    test::LogRecorder recorder;
    VL::setConsoleLoggingVerbosity(1);
    int evaluated = 0;
    // The increment is the probe: the level is tested before the arguments are evaluated, so a log
    // argument must not have a side effect the program relies on.
    KV_LOG_INFO("%d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
}

TEST(Logging, ConsoleLineGoesToDebuggerThenStandardError) {
    test::LogRecorder recorder;
    ::testing::internal::CaptureStderr();
    KV_LOG_WARNING("value %d of %s", 3, "x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: value 3 of x\n");
    EXPECT_EQ(recorder.lines(), std::vector<std::string>{"WARNING: value 3 of x\n"});
}

TEST(Logging, LongTextIsCutButTheLineKeepsItsLineFeed) {
    test::LogRecorder recorder;
    const std::string text(40000, 'a');
    ::testing::internal::CaptureStderr();
    KV_LOG_INFO("%s", text.c_str());
    // The limit covers the message alone. Prefix and line feed are added around it, giving 6 +
    // 32767 + 1 = 32774 characters.
    const std::string expected = "INFO: " + std::string(32767, 'a') + "\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    ASSERT_EQ(recorder.lines().size(), 1u);
    EXPECT_EQ(recorder.lines()[0], expected);
}

TEST(Logging, DebugLogFilePathUnderTheDocumentsFolder) {
    test::TemporaryHome home;
    EXPECT_EQ(debugLogFilePath(), home.path() + "/Documents/kvc/kvdbg-core_tests.log");
    home.environment().unset("XDG_DOCUMENTS_DIR");
    // With the variable unset and a configuration folder that was never created, the path falls
    // back to Documents under the home folder.
    home.environment().set("XDG_CONFIG_HOME", home.path() + "/nowhere");
    EXPECT_EQ(debugLogFilePath(), home.path() + "/Documents/kvc/kvdbg-core_tests.log");
}

TEST(Logging, FileReceivesStartLineThenEveryLineFlushed) {
    test::TemporaryHome home;
    test::LogRecorder recorder;
    ::testing::internal::CaptureStderr();
    VL::setConsoleLoggingToWriteToFile(true);
    KV_LOG_ERROR("first %d", 1);
    const std::string path = home.path() + "/Documents/kvc/kvdbg-core_tests.log";
    // Flushed at once: readable while the file is still open.
    EXPECT_EQ(readFile(path), kStart + " ERROR: first 1\n");

    // Switching off leaves the file open: after switching on again, the second message follows the
    // first without another start line.
    VL::setConsoleLoggingToWriteToFile(false);
    KV_LOG_INFO("console only");
    VL::setConsoleLoggingToWriteToFile(true);
    KV_LOG_WARNING("second");
    EXPECT_EQ(readFile(path), kStart + " ERROR: first 1\n WARNING: second\n");

    // A new opening appends a new start line to what earlier runs left.
    closeDebugLogFile();
    // Closing does not turn file logging off, so this message reopens the file by itself.
    KV_LOG_INFO("third");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), kStart + " ERROR: first 1\n WARNING: second\n" + kStart + " INFO: third\n");
    // The recorder also has the console-only line, which the file lacks: four messages here
    // against three there.
    EXPECT_EQ(recorder.lines().size(), 4u);
}

TEST(Logging, DropboxErrorReachesConsoleAndFile) {
    test::TemporaryHome home;
    test::LogRecorder recorder;
    VL::setConsoleLoggingToWriteToFile(true);
    ::testing::internal::CaptureStderr();
    // A path that cannot be resolved comes back unchanged, so the log line is what tells of the
    // failure.
    EXPECT_EQ(VL::resolveSmartPath("[Dropbox]/calib.json"), "[Dropbox]/calib.json");
    const std::string line = "ERROR: Cannot resolve path: Could not find Dropbox/Info.json.\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(readFile(debugLogFilePath()), kStart + " " + line);
}

TEST(Logging, FileLoggingSwitchesOffWhenTheFolderCannotBeMade) {
    test::TemporaryHome home;
    // A documents "folder" that is a file: the log folder below it cannot exist.
    std::ofstream(home.path() + "/not-a-folder") << "x";
    home.environment().set("XDG_DOCUMENTS_DIR", home.path() + "/not-a-folder");
    test::LogRecorder recorder;
    VL::setConsoleLoggingToWriteToFile(true);
    ::testing::internal::CaptureStderr();
    KV_LOG_ERROR("still seen");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: still seen\n");
    // The failed opening clears the switch itself, and the message still reaches the console.
    EXPECT_FALSE(consoleLoggingToFile());

    // Switching on again retries, and succeeds once the folder can be made.
    home.environment().set("XDG_DOCUMENTS_DIR", home.path() + "/Documents");
    VL::setConsoleLoggingToWriteToFile(true);
    ::testing::internal::CaptureStderr();
    KV_LOG_ERROR("now in the file");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(consoleLoggingToFile());
    EXPECT_EQ(readFile(home.path() + "/Documents/kvc/kvdbg-core_tests.log"),
              kStart + " ERROR: now in the file\n");
    // One line per message: neither the failed opening nor the retry logs anything of its own.
    EXPECT_EQ(recorder.lines().size(), 2u);
}

TEST(Logging, FileLoggingSwitchesOffWithoutDocumentsFolder) {
    test::TemporaryHome home;
    // Without HOME no log file can be opened, which ends like a folder that cannot be made:
    // console output stays and the switch goes off.
    home.environment().unset("HOME");
    test::LogRecorder recorder;
    VL::setConsoleLoggingToWriteToFile(true);
    ::testing::internal::CaptureStderr();
    KV_LOG_ERROR("no home");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: no home\n");
    EXPECT_FALSE(consoleLoggingToFile());
}

TEST(Logging, ThreadsLoggingTheirFirstLinesTogetherOpenTheFileOnce) {
    test::TemporaryHome home;
    test::LogRecorder recorder;
    VL::setConsoleLoggingToWriteToFile(true);
    constexpr int kThreads = 8;
    constexpr int kLines = 50;
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) KV_LOG_INFO("thread %d line %d", t, i);
            });
        }
        // Both outputs are read only after every thread has ended; earlier, lines could still be
        // missing.
        for (auto& thread : threads) thread.join();
    }
    const std::string console = ::testing::internal::GetCapturedStderr();
    const std::string file = readFile(debugLogFilePath());
    // A second start line would mean that two threads had each opened the file.
    EXPECT_EQ(countOf(file, kStart), 1);
    EXPECT_EQ(file.compare(0, kStart.size(), kStart), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            const std::string line =
                "INFO: thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
            EXPECT_EQ(countOf(file, "\n " + line), 1) << line;
            EXPECT_EQ(countOf(console, line), 1) << line;
        }
    }
    EXPECT_EQ(recorder.lines().size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kv
