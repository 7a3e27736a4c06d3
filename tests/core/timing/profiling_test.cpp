#include "VL/Profiling.h"

#include "VL/Timing.h"
#include "core/files/smart_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The folder is made once per process, so each case runs in a fresh child process; a child
// reports a failure on standard error and exits with 1.
class ProfilingFolder : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#define CHILD_CHECK(condition)                                      \
    do {                                                            \
        if (!(condition)) {                                         \
            std::fprintf(stderr, "check failed: %s\n", #condition); \
            std::exit(1);                                           \
        }                                                           \
    } while (0)

// The folder's name differs only by the second it was made in, and ctest may run these cases at
// the same time in one home: each child makes its folder under a documents folder of its own.
void useOwnDocumentsFolder(const char* name) {
    const std::string folder = kv::folderPath(kv::kFolderDocuments) + "/" + name;
    setenv("XDG_DOCUMENTS_DIR", folder.c_str(), 1);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ProfilingFolder, CreatedOnceUnderDocumentsWithLoggersInIt) {
    EXPECT_EXIT(
        {
            CHILD_CHECK(!kv::folderPath(kv::kFolderDocuments).empty());
            useOwnDocumentsFolder("created-once");
            const std::string documents = kv::folderPath(kv::kFolderDocuments);
            const char* first = VL::createdProfilingFolder();
            const std::string path = first;
            const std::string prefix = documents + "/Kelvarine/profiling-";
            CHILD_CHECK(path.compare(0, prefix.size(), prefix) == 0);
            // "<19-character local time>-<executable>"
            CHILD_CHECK(path.size() == prefix.size() + 19 + 1 + kv::executableBaseName().size());
            CHILD_CHECK(path.substr(prefix.size() + 19) == "-" + kv::executableBaseName());
            CHILD_CHECK(fs::is_directory(path));
            CHILD_CHECK(fs::is_empty(path));

            std::ofstream(path + "/marker") << "kept";
            CHILD_CHECK(VL::createdProfilingFolder() == first);  // not made again
            CHILD_CHECK(fs::exists(path + "/marker"));

            {
                VL::ProfilingFileLogger logger("timings.csv", "frame,ms\n");
                logger.printf("%d,%.2f\n", 1, 16.5);
                // Flushed after every write: readable while the logger is open.
                CHILD_CHECK(readFile(path + "/timings.csv") == "frame,ms\n1,16.50\n");
                VL::ProfilingFileLogger again("timings.csv", "fresh\n");  // "w+" truncates
                CHILD_CHECK(readFile(path + "/timings.csv") == "fresh\n");
            }
            VL::ProfilingFileLogger unopenable("no/such/dir/file.txt", "header");
            unopenable.printf("%s", "ignored");
            CHILD_CHECK(!fs::exists(path + "/no"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProfilingFolder, FolderOfTheSameNameIsReplaced) {
    EXPECT_EXIT(
        {
            useOwnDocumentsFolder("same-name");
            // Start right after a second boundary so that the name computed here is the one
            // the library computes.
            const std::string start = VL::formattedStringFromLocaltime("%Y-%m-%d_%H-%M-%S");
            while (VL::formattedStringFromLocaltime("%Y-%m-%d_%H-%M-%S") == start) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const std::string expected = kv::folderPath(kv::kFolderDocuments) + "/Kelvarine/profiling-" +
                                         VL::formattedStringFromLocaltime("%Y-%m-%d_%H-%M-%S") + "-" +
                                         kv::executableBaseName();
            fs::create_directories(expected + "/old/deeper");
            std::ofstream(expected + "/old/deeper/stale.txt") << "stale";
            CHILD_CHECK(VL::createdProfilingFolder() == expected);
            CHILD_CHECK(fs::is_directory(expected));
            CHILD_CHECK(fs::is_empty(expected));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ProfilingFolder, NothingIsCreatedWithoutADocumentsFolder) {
    EXPECT_EXIT(
        {
            unsetenv("HOME");
            unsetenv("XDG_DOCUMENTS_DIR");
            unsetenv("XDG_CONFIG_HOME");
            CHILD_CHECK(kv::folderPath(kv::kFolderDocuments).empty());
            const bool rootHadFolder = fs::exists("/Kelvarine");
            CHILD_CHECK(std::string(VL::createdProfilingFolder()).empty());
            VL::ProfilingFileLogger logger("timings.csv", "header\n");
            logger.printf("%d\n", 1);
            CHILD_CHECK(fs::exists("/Kelvarine") == rootHadFolder);
            CHILD_CHECK(!fs::exists("/timings.csv"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TimeCountDoNotUseDirectly, DoesNothing) {
    VL::TimeCountDoNotUseDirectly count("frame", 3, 0.5);
    EXPECT_EQ(count.elapsedMsecs("a"), 0);
    EXPECT_EQ(count.elapsedMsecsNoPrint(), 0);
    EXPECT_EQ(count.stop("b"), 0);
}

}  // namespace
