/*
 * Exercises the expansion of bracketed tokens in paths, and the string helpers that replace text
 * and split or join paths. The fixture gives each test a temporary home and a log recorder, so a
 * result depends on the files the test writes there, and silence in the log can be checked too.
 * Tests of the Dropbox token first write an info.json, or leave it out, and then resolve a path.
 * The PathText tests run without the fixture.
 */
#include "core/files/smart_path.h"

#include "core/files/logging.h"
#include "platform/known_folders.h"
#include "../../support/log_recorder.h"
#include "../../support/temporary_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kv {
namespace {

namespace fs = std::filesystem;

class SmartPath : public ::testing::Test {
  protected:
    void writeInfo(const std::string& folder, const std::string& text) {
        fs::create_directories(folder + "/Dropbox");
        // Opening the stream truncates an earlier file, so a test can call this repeatedly. The
        // temporary stream closes at the end of the statement, which puts the text on disk before
        // the next resolve.
        std::ofstream(folder + "/Dropbox/info.json") << text;
    }
    // FolderNumbers holds these two paths to what folderPath returns.
    std::string local() const { return home_.path() + "/.local/share"; }
    std::string common() const { return home_.path() + "/common"; }

    test::TemporaryHome home_;
    test::LogRecorder log_;
};

TEST_F(SmartPath, DocumentsTokenAndUnexpandedTokens) {
    const std::string docs = home_.path() + "/Documents";
    struct Case {
        std::string in, out;
    };
    // A token that is not expanded here keeps the whole path as it is: with [Temp] present, even
    // [AppDocuments] stays. Token names are case-sensitive, and a repeated [AppDocuments] is
    // replaced at both places.
    const Case cases[] = {
        {"[AppDocuments]/a.json", docs + "/a.json"},
        {"[AppDocuments]/x/[AppDocuments]", docs + "/x/" + docs},
        {"[Temp]/a", "[Temp]/a"},
        {"[AppDocuments]/[Temp]/a", "[AppDocuments]/[Temp]/a"},
        {"[BundleResources]/[AppDocuments]", "[BundleResources]/[AppDocuments]"},
        {"[VeltraApps]/a", "[VeltraApps]/a"},
        {"~/tmp/_remote_cache_dps", "~/tmp/_remote_cache_dps"},
        {"[appdocuments]/a", "[appdocuments]/a"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(VL::resolveSmartPath(c.in), c.out) << c.in;
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SmartPath, UnknownDocumentsFolderExpandsToEmpty) {
    // Without HOME the token is still replaced, by nothing, so the rest of the path starts at the
    // root.
    home_.environment().unset("HOME");
    EXPECT_EQ(VL::resolveSmartPath("[AppDocuments]/x"), "/x");
}

TEST_F(SmartPath, DropboxFromLocalApplicationData) {
    // Both files name a business path, so the result shows that the local one wins. The personal
    // entry must not be picked up.
    writeInfo(local(), R"({"business": {"path": "/dropbox/Team", "host": 1}, "personal": {"path": "/p"}})");
    writeInfo(common(), R"({"business": {"path": "/common/Team"}})");
    EXPECT_EQ(VL::resolveSmartPath("[Dropbox]/calib.json"), "/dropbox/Team/calib.json");
    // Other tokens of the same path stay as they are.
    EXPECT_EQ(VL::resolveSmartPath("[Dropbox]/[AppDocuments]/[Dropbox]"),
              "/dropbox/Team/[AppDocuments]//dropbox/Team");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SmartPath, DropboxFromCommonApplicationDataWhenOnlyThere) {
    writeInfo(common(), R"({"business": {"path": "/common/Team"}})");
    EXPECT_EQ(VL::resolveSmartPath("[Dropbox]/calib.json"), "/common/Team/calib.json");
}

TEST_F(SmartPath, DropboxFileWithoutBusinessPathGivesEmptyReplacement) {
    // A file that exists but holds no business path string still counts as found: the token is
    // replaced by nothing and no error is logged. The texts cover a missing entry, wrong types,
    // invalid JSON and an empty file.
    for (const char* text : {R"({"personal": {"path": "/p"}})", R"({"business": {"path": 3}})",
                             R"({"business": "x"})", "not json", "", "[1, 2]"}) {
        writeInfo(local(), text);
        EXPECT_EQ(VL::resolveSmartPath("[Dropbox]/calib.json"), "/calib.json") << text;
    }
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SmartPath, MissingDropboxFileIsLoggedAndLeavesThePath) {
    // A folder of that name is not the file.
    fs::create_directories(local() + "/Dropbox/info.json");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(VL::resolveSmartPath("[Dropbox]/calib.json"), "[Dropbox]/calib.json");
    ::testing::internal::GetCapturedStderr();
    // Exactly one line is expected, so the failed lookup is reported once and not per folder.
    EXPECT_EQ(log_.lines(),
              std::vector<std::string>{"ERROR: Cannot resolve path: Could not find Dropbox/Info.json.\n"});
}

TEST_F(SmartPath, FolderNumbers) {
    EXPECT_EQ(folderPath(kFolderDocuments), platform::documentsFolder());
    EXPECT_EQ(folderPath(kFolderLocalAppData), local());
    EXPECT_EQ(folderPath(kFolderCommonAppData), common());
    EXPECT_EQ(folderPath(0), "");
}

TEST(PathText, ReplaceAll) {
    struct Case {
        std::string text, from, to, out;
    };
    // Matches are taken from left to right without overlap and the result is not scanned again:
    // "xxxx" holds two "xx" and gives "xx", not "x". An empty search text changes nothing.
    const Case cases[] = {
        {"aXbXc", "X", "--", "a--b--c"},
        {"aXa", "a", "aa", "aaXaa"},  // the replacement is not expanded again
        {"abc", "", "z", "abc"},
        {"xxxx", "xx", "x", "xx"},
        {"abc", "abc", "", ""},
        {"", "a", "b", ""},
    };
    // Each case is copied because replaceAll changes its first argument in place.
    for (Case c : cases) {
        replaceAll(c.text, c.from, c.to);
        EXPECT_EQ(c.text, c.out) << c.from;
    }
}

TEST(PathText, ComponentsAndExtensions) {
    // Only a dot in the last component starts an extension, and only the last such dot counts.
    EXPECT_EQ(removePathExtension("dir.v2/file"), "dir.v2/file");
    EXPECT_EQ(removePathExtension("dir.v2/file.tar.gz"), "dir.v2/file.tar");
    EXPECT_EQ(removePathExtension("file"), "file");
    EXPECT_EQ(removePathExtension("viewer.exe"), "viewer");
    EXPECT_EQ(removePathExtension("/a/b.c/"), "/a/b.c/");

    EXPECT_EQ(removeLastPathComponent("a/b/c"), "a/b");
    EXPECT_EQ(removeLastPathComponent("/a"), "");
    EXPECT_EQ(removeLastPathComponent("abc"), "abc");
    EXPECT_EQ(lastPathComponent("a/"), "");
    EXPECT_EQ(lastPathComponent("a/b/c.txt"), "c.txt");
    EXPECT_EQ(lastPathComponent("abc"), "abc");
    // Backslashes are no separators here.
    EXPECT_EQ(lastPathComponent("a\\b"), "a\\b");

    EXPECT_EQ(joinPathComponents({}), "");
    EXPECT_EQ(joinPathComponents({"one"}), "one");
    EXPECT_EQ(joinPathComponents({"a", "b", "c.txt"}), "a/b/c.txt");
    // Empty components are kept, so a separator stands on both sides of x.
    EXPECT_EQ(joinPathComponents({"", "x", ""}), "/x/");
}

TEST(PathText, ExecutableBaseName) {
    // This name is that of the test binary; renaming the binary means changing it here.
    EXPECT_EQ(executableBaseName(), "core_tests");
}

}  // namespace
}  // namespace kv
