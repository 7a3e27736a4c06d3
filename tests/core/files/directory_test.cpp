/*
 * Checks directory creation and the file readability test inside a temporary home folder. Bad
 * input splits in two: a null path gives false, while a refusal by the file system throws. The
 * readability test answers false for a missing file, a directory or an empty path.
 */
#include "core/files/directory.h"

#include "../../support/temporary_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(Directories, CreatesMissingParents) {
    test::TemporaryHome home;
    const std::string path = home.path() + "/a/b/c";
    EXPECT_TRUE(VL::createDirectories(path));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(VL::createDirectories((home.path() + "/with/slash/").c_str()));
    EXPECT_TRUE(fs::is_directory(home.path() + "/with/slash"));
    EXPECT_FALSE(VL::createDirectories(static_cast<const char*>(nullptr)));
}

TEST(Directories, ExistingDirectoryIsLeftAlone) {
    test::TemporaryHome home;
    const fs::path dir = home.path() + "/kept";
    fs::create_directories(dir);
    std::ofstream(dir / "file") << "content";
    // Taken after the file is written, because adding an entry changes the directory's own time; a
    // later difference could then only come from createDirectories.
    const auto stamp = fs::last_write_time(dir);
    EXPECT_TRUE(VL::createDirectories(dir.string()));
    EXPECT_EQ(fs::last_write_time(dir), stamp);
    EXPECT_TRUE(fs::exists(dir / "file"));
}

TEST(Directories, FileSystemFailuresThrow) {
    test::TemporaryHome home;
    const std::string file = home.path() + "/plain";
    std::ofstream(file) << "x";
    EXPECT_THROW(VL::createDirectories(file), fs::filesystem_error);
    EXPECT_THROW(VL::createDirectories(file + "/below"), fs::filesystem_error);
    try {
        // The exception carries the whole requested path, here ending in plain/below, not the file
        // plain that blocks it.
        VL::createDirectories(file + "/below");
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1().string(), file + "/below");
    }
}

TEST(Directories, FileIsReadable) {
    test::TemporaryHome home;
    const std::string file = home.path() + "/readable.txt";
    std::ofstream(file) << "x";
    EXPECT_TRUE(fileIsReadable(file));
    EXPECT_FALSE(fileIsReadable(home.path() + "/missing.txt"));
    EXPECT_FALSE(fileIsReadable(home.path()));
    EXPECT_FALSE(fileIsReadable(""));
}

}  // namespace
}  // namespace kv
