#include "mesh/ply_parser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "mesh_file_fixtures.h"

namespace kv {
namespace {

struct OpenFile {
    explicit OpenFile(const std::string& path) : file(std::fopen(path.c_str(), "rb")) {}
    ~OpenFile() {
        if (file) std::fclose(file);
    }
    std::FILE* file;
};

struct Parsed {
    Parsed(const test::ScratchFolder& folder, const std::string& bytes)
        : open(folder.write("in.ply", bytes)), input(ply_parse_header(open.file)) {}
    OpenFile open;
    PlyInputHandle input;
};

struct Item {
    int32_t x, y, z;
    uint8_t count;
    int32_t* values;
    char* text;
    uint8_t small;
    float f;
};

PlyPropertyDecl bind(const char* name, int32_t type, size_t offset) {
    PlyPropertyDecl p;
    p.name = name;
    p.memoryType = type;
    p.offset = static_cast<int32_t>(offset);
    return p;
}

PlyPropertyDecl bindList(const char* name, int32_t type, size_t offset, size_t countOffset) {
    PlyPropertyDecl p = bind(name, type, offset);
    p.countMemoryType = kPlyUchar;
    p.countOffset = static_cast<int32_t>(countOffset);
    return p;
}

TEST(PlyParser, HeaderAcceptsAndRejects) {
    test::ScratchFolder folder;
    struct Case {
        const char* header;
        bool accepted;
    };
    const Case cases[] = {
        {"ply extra words\nformat ascii 1.0\nend_header\n", true},
        {"PLY\nformat ascii 1.0\nend_header\n", false},
        {"\nply\nend_header\n", false},
        {"", false},
        {"ply\nformat ascii 1.0 extra\nend_header\n", false},
        {"ply\nformat ascii\nend_header\n", false},
        {"ply\nformat binary_middle_endian 1.0\nend_header\n", false},
        {"ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\n", true},
        // Lines with missing words, properties without an element, counts out of range.
        {"ply\nformat ascii 1.0\nelement vertex\nend_header\n", false},
        {"ply\nformat ascii 1.0\nproperty float x\nelement vertex 1\nend_header\n", false},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty float\nend_header\n", false},
        {"ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int\nend_header\n", false},
        {"ply\nformat ascii 1.0\nelement v 1\nproperty string\nend_header\n", false},
        {"ply\nformat ascii 1.0\nelement vertex -3\nend_header\n", false},
        {"ply\nformat ascii 1.0\nelement vertex 99999999999\nend_header\n", false},
    };
    for (const Case& c : cases) {
        Parsed p(folder, c.header);
        EXPECT_EQ(p.input != nullptr, c.accepted) << c.header;
    }
    EXPECT_EQ(ply_parse_header(nullptr), nullptr);
}

TEST(PlyParser, HeaderDeclarations) {
    test::ScratchFolder folder;
    Parsed p(folder,
             "ply\nformat binary_little_endian 1.0\ncomment   TextureFile a.png\nobj_info\tmade by hand\n"
             "element vertex 0\nproperty float32 x\nproperty half h\nelement face 0\n"
             "property list uint8 int32 vertex_indices\nproperty string name\nend_header\n");
    ASSERT_TRUE(p.input);
    EXPECT_EQ(ply_format(p.input.get()), kPlyBinaryLittleEndian);
    EXPECT_EQ(ply_version(p.input.get()), 1.0);
    int count = 0;
    EXPECT_EQ(ply_comments(p.input.get(), &count).at(0), "TextureFile a.png");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ply_obj_info(p.input.get(), &count).at(0), "made by hand");
    const auto& elements = ply_elements(p.input.get());
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].properties[0].fileType, kPlyFloat);
    EXPECT_EQ(elements[0].properties[1].fileType, kPlyNoType);
    const PlyPropertyDecl& list = elements[1].properties[0];
    EXPECT_EQ(list.listKind, kPlyList);
    EXPECT_EQ(list.countFileType, kPlyUchar);
    EXPECT_EQ(list.fileType, kPlyInt);
    EXPECT_EQ(list.name, "vertex_indices");
    EXPECT_EQ(elements[1].properties[1].listKind, kPlyString);
    EXPECT_TRUE(ply_element_has_property(p.input.get(), "face", "name"));
    EXPECT_FALSE(ply_element_has_property(p.input.get(), "vertex", "name"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(ply_select_element(p.input.get(), 2, &count), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2"), std::string::npos);
    ASSERT_STREQ(ply_select_element(p.input.get(), 0, &count), "vertex");
    testing::internal::CaptureStderr();
    ply_bind_property(p.input.get(), bind("ny", kPlyFloat, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning:  Can't find property 'ny' in element 'vertex'\n");
}

TEST(PlyParser, AsciiItemsAcrossLinesListsStringsAndConversions) {
    test::ScratchFolder folder;
    Parsed p(
        folder,
        "ply\r\nformat ascii 1.0\r\nelement item 4\r\nproperty int x\r\nproperty int y\r\nproperty int z\r\n"
        "property list uchar int values\r\nproperty string text\r\nproperty float small\r\n"
        "property double f\r\nend_header\r\n"
        "1 2\r\n\r\n3 3 10 20 30 \"a b\" 0.7 2.5\r\n"
        "4 5 6 0 word -1.0 1e-3 99\r\n"
        "7\t8 9 2 1 2 x 300 -2.5\n"
        "1 1 1 9 1 2 x 0 0\n");
    ASSERT_TRUE(p.input);
    int32_t count = 0;
    ASSERT_STREQ(ply_select_element(p.input.get(), 0, &count), "item");
    EXPECT_EQ(count, 4);
    ply_bind_property(p.input.get(), bind("x", kPlyInt, offsetof(Item, x)));
    ply_bind_property(p.input.get(), bind("y", kPlyInt, offsetof(Item, y)));
    ply_bind_property(p.input.get(), bind("z", kPlyInt, offsetof(Item, z)));
    ply_bind_property(p.input.get(),
                      bindList("values", kPlyInt, offsetof(Item, values), offsetof(Item, count)));
    ply_bind_property(p.input.get(), bind("text", kPlyChar, offsetof(Item, text)));
    ply_bind_property(p.input.get(), bind("small", kPlyUchar, offsetof(Item, small)));
    ply_bind_property(p.input.get(), bind("f", kPlyFloat, offsetof(Item, f)));

    Item a{};
    ASSERT_TRUE(ply_get_element(p.input.get(), &a));
    EXPECT_EQ(a.x, 1);
    EXPECT_EQ(a.y, 2);
    EXPECT_EQ(a.z, 3);
    ASSERT_EQ(a.count, 3);
    EXPECT_EQ(a.values[0], 10);
    EXPECT_EQ(a.values[2], 30);
    EXPECT_STREQ(a.text, "a b");
    EXPECT_EQ(a.small, 0);  // 0.7 into a uchar
    EXPECT_EQ(a.f, 2.5f);

    Item b{};
    b.values = reinterpret_cast<int32_t*>(&b);
    ASSERT_TRUE(ply_get_element(p.input.get(), &b));
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.values, nullptr);
    EXPECT_STREQ(b.text, "word");
    EXPECT_EQ(b.small, 255);  // -1.0 into a uchar
    EXPECT_FLOAT_EQ(b.f, 1e-3f);

    Item c{};
    ASSERT_TRUE(ply_get_element(p.input.get(), &c));
    EXPECT_EQ(c.x, 7);
    EXPECT_EQ(c.values[1], 2);
    EXPECT_EQ(c.small, 44);  // 300 cut to 8 bits

    // A list longer than what its line holds is refused instead of read past.
    Item d{};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ply_get_element(p.input.get(), &d));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("values"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ply_get_element(p.input.get(), &d));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ply_get_element: unexpected end of file\n");
}

TEST(PlyParser, BinaryItemsReadAlikeInBothByteOrders) {
    for (bool big : {false, true}) {
        test::ScratchFolder folder;
        test::BinaryBytes data(big);
        data.put<int16_t>(-7).put<uint16_t>(65000).put<double>(0.25).put<uint8_t>(3);
        data.put<int32_t>(10).put<int32_t>(-20).put<int32_t>(30);
        data.put<int32_t>(5);
        std::string withText = data.str() + std::string("hello", 5);
        test::BinaryBytes unbound(big);
        unbound.put<float>(9.f);
        const std::string header =
            std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
            " 1.0\nelement item 1\nproperty short x\nproperty ushort y\nproperty double f\n"
            "property list uchar int values\nproperty string text\nproperty float skipped\n"
            "end_header\n";
        Parsed p(folder, header + withText + unbound.str());
        ASSERT_TRUE(p.input);
        int32_t count = 0;
        ASSERT_TRUE(ply_select_element(p.input.get(), 0, &count));
        ply_bind_property(p.input.get(), bind("x", kPlyInt, offsetof(Item, x)));
        ply_bind_property(p.input.get(), bind("y", kPlyInt, offsetof(Item, y)));
        ply_bind_property(p.input.get(), bind("f", kPlyFloat, offsetof(Item, f)));
        ply_bind_property(p.input.get(),
                          bindList("values", kPlyInt, offsetof(Item, values), offsetof(Item, count)));
        ply_bind_property(p.input.get(), bind("text", kPlyChar, offsetof(Item, text)));
        Item item{};
        ASSERT_TRUE(ply_get_element(p.input.get(), &item)) << big;
        EXPECT_EQ(item.x, -7);
        EXPECT_EQ(item.y, 65000);
        EXPECT_EQ(item.f, 0.25f);
        ASSERT_EQ(item.count, 3);
        EXPECT_EQ(item.values[1], -20);
        EXPECT_STREQ(item.text, "hello");
    }
}

TEST(PlyParser, BadTypesCountsAndTruncatedDataFail) {
    struct Case {
        const char* name;
        std::string header;
        std::string data;
        const char* message;
    };
    test::BinaryBytes negative(false);
    negative.put<int32_t>(-1);
    test::BinaryBytes huge(false);
    huge.put<uint32_t>(0x7FFFFFFF).put<int32_t>(1);
    const Case cases[] = {
        {"ascii half", "ply\nformat ascii 1.0\nelement e 1\nproperty half h\nend_header\n", "1\n",
         "get_ascii_item: bad type = 0\n"},
        {"binary half", "ply\nformat binary_little_endian 1.0\nelement e 1\nproperty half h\nend_header\n",
         "1234", "get_binary_item: bad type = 0\n"},
        {"negative ascii list", "ply\nformat ascii 1.0\nelement e 1\nproperty list int int l\nend_header\n",
         "-2 1 2\n", "ply_get_element"},
        {"negative binary list",
         "ply\nformat binary_little_endian 1.0\nelement e 1\nproperty list int int l\nend_header\n",
         negative.str(), "ply_get_element"},
        {"list past the end",
         "ply\nformat binary_little_endian 1.0\nelement e 1\nproperty list uint int l\nend_header\n",
         huge.str(), "ply_get_element"},
        {"string past the end",
         "ply\nformat binary_little_endian 1.0\nelement e 1\nproperty string s\nend_header\n", huge.str(),
         "ply_get_element"},
    };
    for (const Case& c : cases) {
        test::ScratchFolder folder;
        Parsed p(folder, c.header + c.data);
        ASSERT_TRUE(p.input) << c.name;
        int32_t count = 0;
        ASSERT_TRUE(ply_select_element(p.input.get(), 0, &count)) << c.name;
        PlyPropertyDecl any = bindList(ply_elements(p.input.get())[0].properties[0].name.c_str(), kPlyInt,
                                       offsetof(Item, values), offsetof(Item, count));
        ply_bind_property(p.input.get(), any);
        Item item{};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ply_get_element(p.input.get(), &item)) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.name;
    }

    // An element with more items than the rest of the file holds is not selected, so neither its
    // records nor a cut-short item are ever reached.
    test::ScratchFolder folder;
    Parsed p(
        folder,
        "ply\nformat binary_little_endian 1.0\nelement e 2000000000\nproperty float f\nend_header\n1234");
    ASSERT_TRUE(p.input);
    int32_t count = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ply_select_element(p.input.get(), 0, &count), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("runs past the end"), std::string::npos);
}

TEST(PlyParser, StoreConvertsThroughTheThreeForms) {
    PlyValue v;
    ASSERT_TRUE(get_ascii_item("4000000000", kPlyUint, v));
    EXPECT_EQ(v.u, 4000000000u);
    uint32_t u = 0;
    ASSERT_TRUE(store_item(&u, kPlyUint, v));
    EXPECT_EQ(u, 4000000000u);
    ASSERT_TRUE(get_ascii_item("nan", kPlyFloat, v));
    int32_t i = 7;
    ASSERT_TRUE(store_item(&i, kPlyInt, v));
    EXPECT_EQ(i, 0);
    ASSERT_TRUE(get_ascii_item("+12.5x", kPlyDouble, v));
    EXPECT_EQ(v.d, 12.5);
    EXPECT_EQ(v.i, 12);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store_item(&i, 9, v));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "store_item: bad type = 9\n");
}

}  // namespace
}  // namespace kv
