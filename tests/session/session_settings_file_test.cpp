/*
 * Stores a tracking mode in real files through persistTrackingMode, reads it back through
 * readSavedTrackingMode, and compares the file text, the settings field and the log. The fixture
 * makes a folder for the test and removes it afterwards, so a test starts without a settings file
 * and writes the text it needs. Reading takes the log's length first, so that lines from earlier
 * rounds of the same test don't count. The last test stands outside the fixture: it goes through
 * the methods of XRSessionSettings and the resolved settings path, and removes that file itself.
 */
#include "session/session_settings_file.h"

#include "../support/log_recorder.h"
#include "core/config/exception.h"
#include "core/files/session_settings_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class SessionSettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep runs in parallel processes out of each
        // other's folder.
        folder_ =
            fs::temp_directory_path() / ("settings" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        path_ = (folder_ / "CaptureSessionSettings.json").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // text is on disk before the next call reads it.
    void write(const std::string& text) { std::ofstream(path_) << text; }
    std::string read(const std::string& path) { return kv::readFileToString(path); }
    // Whether a line holding the needle was logged since line number from.
    bool logged(const std::string& needle, size_t from = 0) {
        // Works on one snapshot of the log. A from beyond its end finds nothing.
        const std::vector<std::string> lines = log_.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return true;
        return false;
    }

    fs::path folder_;
    std::string path_;
    kv::test::LogRecorder log_;
};

TEST_F(SessionSettingsFileTest, StoringWritesTheIndentedObjectAndKeepsOtherKeys) {
    // There is no file yet, so the load is logged as a parse error and storing goes on with an
    // object holding just this key.
    kv::persistTrackingMode(path_, 2);
    EXPECT_EQ(read(path_), "{\n    \"tracking_mode\": 2\n}");
    EXPECT_TRUE(logged("Error parsing json settings file: " + path_));

    write("{\"zeta\": [1, 2], \"alpha\": \"a\", \"tracking_mode\": 0}");
    kv::persistTrackingMode(path_, 1);
    // The keys come back sorted by name, not in the order they were written, and the old mode 0 is
    // replaced in place of being added twice.
    EXPECT_EQ(read(path_), "{\n    \"alpha\": \"a\",\n    \"tracking_mode\": 1,\n    \"zeta\": [1, 2]\n}");
    EXPECT_FALSE(fs::exists(path_ + ".bak"));
    for (const auto& entry : fs::directory_iterator(folder_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "no temporary file left";
}

TEST_F(SessionSettingsFileTest, AnUnparsableFileIsKeptBesideTheNewOne) {
    write("{ not json");
    kv::persistTrackingMode(path_, 1);
    EXPECT_EQ(read(path_), "{\n    \"tracking_mode\": 1\n}");
    EXPECT_EQ(read(path_ + ".bak"), "{ not json");
}

TEST_F(SessionSettingsFileTest, WithoutADocumentsFolderNothingIsWritten) {
    // What the settings path resolves to when the documents folder is unknown.
    kv::persistTrackingMode("/CaptureSessionSettings.json", 1);
    // A bare file name has no folder part and is refused like a file directly under the root.
    kv::persistTrackingMode("CaptureSessionSettings.json", 1);
    EXPECT_FALSE(fs::exists("/CaptureSessionSettings.json"));
    EXPECT_FALSE(fs::exists("CaptureSessionSettings.json"));
    // A folder that does not exist cannot take the file either.
    kv::persistTrackingMode((folder_ / "missing" / "CaptureSessionSettings.json").string(), 1);
    EXPECT_FALSE(fs::exists(folder_ / "missing"));
}

TEST_F(SessionSettingsFileTest, ReadingTheTrackingMode) {
    // Here mode is the value expected after reading, and reverted tells whether the revert message
    // must be logged. A fraction is cut (1.9 gives 1), while a string or an absent key gives 0
    // without the message. 4294967298 is 2^32 + 2 and would pass as 2 if it were narrowed to 32
    // bits before the range check.
    struct Case {
        const char* text;
        int32_t mode;
        bool reverted;
    } cases[] = {
        {"{\"tracking_mode\": 1.9}", 1, false},
        {"{\"tracking_mode\": \"2\"}", 0, false},
        {"{\"tracking_mode\": 7}", 0, true},
        {"{\"tracking_mode\": -1}", 0, true},
        {"{\"tracking_mode\": 1e300}", 0, true},
        {"{\"tracking_mode\": 4294967298}", 0, true},
        {"{\"other\": 1}", 0, false},
        {"// comment\n{\"tracking_mode\": 2, /* more */ \"list\": [1,],}", 2, false},
    };
    for (const Case& c : cases) {
        write(c.text);
        QV::XRSessionSettings settings;
        // The starting value differs from the expected one, so a read that leaves the field
        // untouched fails the case.
        settings.trackingMode = c.mode == 2 ? 1 : 2;  // something else before
        const size_t from = log_.lines().size();
        kv::readSavedTrackingMode(path_, settings);
        EXPECT_EQ(settings.trackingMode, c.mode) << c.text;
        EXPECT_EQ(logged("Error Tracking Mode settings and will revert it to default value: 0", from),
                  c.reverted)
            << c.text;
        EXPECT_TRUE(logged("Finished loading XRSession persistant settings.", from)) << c.text;
    }

    QV::XRSessionSettings settings;
    settings.trackingMode = 2;
    // A null is neither converted nor defaulted: the read throws, and the earlier mode 2 must
    // survive.
    write("{\"tracking_mode\": null}");
    EXPECT_THROW(kv::readSavedTrackingMode(path_, settings), kv::exception);
    EXPECT_EQ(settings.trackingMode, 2);
    // A file that can't be parsed or opened leaves the mode alone, unlike a parsed file without
    // the key, which sets it to 0.
    write("[broken");
    kv::readSavedTrackingMode(path_, settings);
    EXPECT_EQ(settings.trackingMode, 2);
    fs::remove(path_);
    kv::readSavedTrackingMode(path_, settings);
    EXPECT_EQ(settings.trackingMode, 2);
    EXPECT_TRUE(logged("Error opening json settings file: " + path_));
}

// The exported methods use the path resolved at load time, in the test's own documents folder.
TEST(SessionSettingsFile, TheModeSurvivesBetweenRecords) {
    const std::string path = kv::sessionSettingsPath();
    ASSERT_FALSE(path.empty());
    fs::create_directories(fs::path(path).parent_path());
    QV::XRSessionSettings stored;
    stored.trackingMode = 2;
    stored.persistXRSessionSettings();
    QV::XRSessionSettings loaded;
    loaded.readSavedXRSessionSettings();
    EXPECT_EQ(loaded.trackingMode, 2);
    fs::remove(path);
}

}  // namespace
