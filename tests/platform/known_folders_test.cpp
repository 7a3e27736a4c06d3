/*
 * Checks how the document and application-data lookups choose between environment variables, the
 * user-dirs.dirs file and built-in defaults. The fixture points HOME at a scratch folder and
 * clears the XDG variables, so a test starts from the defaults and adds one source at a time.
 * Several tests look up again after a change, so the expectations hold only if an answer follows
 * the current environment and file.
 */
#include "platform/known_folders.h"

#include "../support/scoped_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

class KnownFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test runs side by side apart; tests within one process reuse the
        // path after TearDown has emptied it.
        home_ = fs::temp_directory_path() / ("vantorix-folders-" + std::to_string(::getpid()));
        fs::create_directories(home_ / ".config");
        env_.set("HOME", home_.string());
        env_.unset("XDG_DOCUMENTS_DIR");
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("XDG_DATA_HOME");
        env_.unset("XDG_DATA_DIRS");
    }
    void TearDown() override { fs::remove_all(home_); }
    void writeUserDirs(const std::string& text) {
        std::ofstream(home_ / ".config" / "user-dirs.dirs") << text;
    }

    fs::path home_;
    test::ScopedEnvironment env_;
};

TEST_F(KnownFolders, DocumentsFallsBackToHomeDocuments) {
    EXPECT_EQ(documentsFolder(), home_.string() + "/Documents");
}

TEST_F(KnownFolders, DocumentsFromEnvironmentWinsOverUserDirsFile) {
    writeUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    // The trailing slash is dropped from the result, as the expectation shows.
    env_.set("XDG_DOCUMENTS_DIR", "/elsewhere/Papers/");
    EXPECT_EQ(documentsFolder(), "/elsewhere/Papers");
}

TEST_F(KnownFolders, DocumentsFromUserDirsFile) {
    struct Case {
        const char* file;
        std::string expected;
    };
    // Absolute values and those below $HOME are taken; a relative path or a missing closing quote
    // falls back to the default.
    const Case cases[] = {
        {"# written by "
         "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         home_.string() + "/Dokumente"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home_.string()},
        {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", home_.string() + "/Documents"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", home_.string() + "/Documents"},
    };
    for (const Case& c : cases) {
        writeUserDirs(c.file);
        EXPECT_EQ(documentsFolder(), c.expected) << c.file;
    }
    fs::create_directories(home_ / "cfg");
    std::ofstream(home_ / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/FromConfigHome\"\n";
    // The file in .config still holds the unterminated entry, so this result can only come from
    // cfg.
    env_.set("XDG_CONFIG_HOME", (home_ / "cfg").string());
    EXPECT_EQ(documentsFolder(), home_.string() + "/FromConfigHome");
}

TEST_F(KnownFolders, ApplicationDataFolders) {
    EXPECT_EQ(localAppDataFolder(), home_.string() + "/.local/share");
    env_.set("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(localAppDataFolder(), "/data/home");

    EXPECT_EQ(commonAppDataFolder(), "/usr/local/share");
    env_.set("XDG_DATA_DIRS", "/opt/share:/usr/share");
    EXPECT_EQ(commonAppDataFolder(), "/opt/share");
    // An empty first entry yields the default, not the second entry.
    env_.set("XDG_DATA_DIRS", ":/usr/share");
    EXPECT_EQ(commonAppDataFolder(), "/usr/local/share");
}

TEST_F(KnownFolders, PerUserFoldersAreEmptyWithoutHome) {
    // With both variables set, the empty results below come from the missing HOME alone.
    env_.set("XDG_DOCUMENTS_DIR", "/somewhere");
    env_.set("XDG_DATA_HOME", "/data/home");
    env_.unset("HOME");
    EXPECT_EQ(documentsFolder(), "");
    EXPECT_EQ(localAppDataFolder(), "");
    EXPECT_EQ(commonAppDataFolder(), "/usr/local/share");
}

}  // namespace
}  // namespace kv::platform
