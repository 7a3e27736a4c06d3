/*
 * Checks the PLY reader from header text to converted struct fields. The tests write a small file,
 * parse its header, select an element, bind its properties to offsets in a plain struct and then
 * read one item per call. That order matters: a binding applies to the element selected at the
 * time, and items come from the same open stream the header was read from. Failures are checked
 * through null or false results together with the text captured from stderr. The last test skips
 * files and exercises the value conversion functions directly.
 */
#include "mesh/ply_parser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "mesh_file_fixtures.h"

namespace kv {
namespace {

// Owns the stream for as long as the parser reads from it. A failed open leaves a null pointer,
// which the destructor skips because fclose must not be given null.
struct OpenFile {
    explicit OpenFile(const std::string& path) : file(std::fopen(path.c_str(), "rb")) {}
    ~OpenFile() {
        if (file) std::fclose(file);
    }
    std::FILE* file;
};

// The member order is a rule here. Members are built in declaration order, so the file is open
// before the header is parsed, and they are destroyed in reverse, so the input handle goes before
// its stream is closed. Swapping the two would pass an uninitialised pointer to the parser.
struct Parsed {
    Parsed(const test::ScratchFolder& folder, const std::string& bytes)
        : open(folder.write("in.ply", bytes)), input(ply_parse_header(open.file)) {}
    OpenFile open;
    PlyInputHandle input;
};

// Destination record for the bindings, filled through offsetof, so each field's type has to agree
// with the memory type given when it is bound. The count is a single byte to match what bindList
// declares, and the two pointers receive arrays and text supplied by the reader.
struct Item {
    int32_t x, y, z;
    uint8_t count;
    int32_t* values;
    char* text;
    uint8_t small;
    float f;
};

// Describes only the memory side of a property: the name to look up, the type to store and the
// byte offset. The type in the file comes from the header, which lets a test ask for a conversion
// by binding a different type.
PlyPropertyDecl bind(const char* name, int32_t type, size_t offset) {
    PlyPropertyDecl p;
    p.name = name;
    p.memoryType = type;
    p.offset = static_cast<int32_t>(offset);
    return p;
}

// The count is declared as a uchar, so the field at countOffset must be one byte wide. A caller
// with a wider count field has to replace both count members afterwards, as the test with lists of
// 1100 entries does.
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
    // The first line must start with lowercase ply but may carry more words, while the format line
    // takes exactly an encoding and a version. A header that simply stops without end_header is
    // still accepted. The count 99999999999 is refused because it exceeds the int32 limit of
    // 2147483647.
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
    // Each header gets its own parser. The header text is streamed on failure because the cases
    // have no names.
    for (const Case& c : cases) {
        Parsed p(folder, c.header);
        EXPECT_EQ(p.input != nullptr, c.accepted) << c.header;
    }
    EXPECT_EQ(ply_parse_header(nullptr), nullptr);
}

TEST(PlyParser, HeaderDeclarations) {
    test::ScratchFolder folder;
    // Both elements have zero items, so the file needs no data after the header. The sized type
    // names float32, uint8 and int32 must come out as the same types as float, uchar and int. The
    // unknown type half does not fail the header; it is recorded as having no type and only
    // matters once an item is read.
    Parsed p(folder,
             "ply\nformat binary_little_endian 1.0\ncomment   TextureFile a.png\nobj_info\tmade by hand\n"
             "element vertex 0\nproperty float32 x\nproperty half h\nelement face 0\n"
             "property list uint8 int32 vertex_indices\nproperty string name\nend_header\n");
    ASSERT_TRUE(p.input);
    EXPECT_EQ(ply_format(p.input.get()), kPlyBinaryLittleEndian);
    EXPECT_EQ(ply_version(p.input.get()), 1.0);
    int count = 0;
    // The blanks after the keyword are dropped, but the one inside the text stays. The obj_info
    // line below shows that a tab separates the keyword as well as a space does.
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

    // Two elements make 0 and 1 the valid indices, so 2 is the first one out of range. It must
    // give null and mention the index in the message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ply_select_element(p.input.get(), 2, &count), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("2"), std::string::npos);
    // An element has to be selected before binding, since the property name is looked up in the
    // current element. The warning below quotes that element's name.
    ASSERT_STREQ(ply_select_element(p.input.get(), 0, &count), "vertex");
    testing::internal::CaptureStderr();
    // Binding a name the element lacks only prints a warning, so a caller can offer optional
    // properties without checking for them first.
    ply_bind_property(p.input.get(), bind("ny", kPlyFloat, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning:  Can't find property 'ny' in element 'vertex'\n");
}

TEST(PlyParser, AsciiItemsAcrossLinesListsStringsAndConversions) {
    test::ScratchFolder folder;
    // The first item is spread over two lines with a blank one between: x and y come from the
    // first, and z, the list 10 20 30, the quoted text and the two numbers from the next. The
    // second item ends with a spare 99, which has to be dropped or the third item would start with
    // it instead of 7. Line ends are mixed on purpose, CRLF first and plain LF for the last two
    // items.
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
    // A string is bound as kPlyChar with no count; the reader stores a pointer to terminated text.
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
    // Starts the pointer off as something other than null, so the check below proves that an empty
    // list writes null and does not merely leave the field alone.
    b.values = reinterpret_cast<int32_t*>(&b);
    ASSERT_TRUE(ply_get_element(p.input.get(), &b));
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.values, nullptr);
    EXPECT_STREQ(b.text, "word");
    // The value goes through the integer -1, whose low eight bits are all set, giving 255.
    EXPECT_EQ(b.small, 255);  // -1.0 into a uchar
    EXPECT_FLOAT_EQ(b.f, 1e-3f);

    Item c{};
    ASSERT_TRUE(ply_get_element(p.input.get(), &c));
    EXPECT_EQ(c.x, 7);
    EXPECT_EQ(c.values[1], 2);
    // 300 is 256 + 44, and only the low byte is kept.
    EXPECT_EQ(c.small, 44);  // 300 cut to 8 bits

    // A list longer than what its line holds is refused instead of read past.
    Item d{};
    // The list claims 9 entries but only five words follow on its line, so the read fails and the
    // message names the property.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ply_get_element(p.input.get(), &d));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("values"), std::string::npos);
    // The refused line has already been consumed. The next call therefore finds the end of the
    // file and reports that, rather than trying the same item again.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ply_get_element(p.input.get(), &d));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ply_get_element: unexpected end of file\n");
}

// The same values are written in both byte orders and must read back identically. A reader that
// ignored the order would get the multi-byte numbers wrong in one of the two passes.
TEST(PlyParser, BinaryItemsReadAlikeInBothByteOrders) {
    for (bool big : {false, true}) {
        test::ScratchFolder folder;
        test::BinaryBytes data(big);
        // 65000 needs the unsigned 16-bit type: read as signed it would become -536.
        data.put<int16_t>(-7).put<uint16_t>(65000).put<double>(0.25).put<uint8_t>(3);
        data.put<int32_t>(10).put<int32_t>(-20).put<int32_t>(30);
        // The string is stored as a 32-bit length, 5 here, followed by its characters without a
        // terminator. The reader has to add the terminator for the text comparison below to hold.
        data.put<int32_t>(5);
        std::string withText = data.str() + std::string("hello", 5);
        // The characters are appended by hand since single bytes have no order, so the float after
        // them needs a second buffer. Its property is never bound, and the item must still read
        // successfully.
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

// Items whose lists change length from one to the next, two of them longer than an arena block, in
// every encoding: kept for the input's life by default, and with reuse on each read right after its
// own item (the two lists and the string of an item never share memory). Turning reuse on after the
// first item leaves that item's arrays alone.
TEST(PlyParser, ListsOfVaryingLengthsInEveryEncodingAndMemoryLifetime) {
    // Counts are 32-bit here because 1100 does not fit in the byte that Item uses. The weights are
    // doubles in memory but uchars in the file, so that list is converted entry by entry, while
    // the values have the same type on both sides.
    struct ListItem {
        char* name;
        int32_t valueCount;
        int32_t* values;
        int32_t weightCount;
        double* weights;
    };
    // Short and empty lists sit between the two long ones, so memory is asked for in growing and
    // shrinking amounts. 1100 values take 4400 bytes and 1100 weights take 8800.
    const int32_t lengths[] = {3, 0, 1100, 1, 7, 1100, 2};
    const size_t items = std::size(lengths);
    // The contents depend on the item as well as the position, so data left over from a
    // neighbouring item does not match. For item 1, entry 0 the value is 7 % 19 - 9 = -2. The cast
    // comes before the subtraction because size_t arithmetic would wrap instead of going negative.
    auto value = [](size_t k, int32_t j) { return static_cast<int32_t>((k * 7 + j) % 19) - 9; };
    auto weight = [](size_t k, int32_t j) { return static_cast<double>((k * 3 + j) % 10); };
    auto name = [](size_t k) { return "item" + std::to_string(k); };
    // The lengths are asserted before the loop, which indexes by the expected length and would run
    // past a shorter array. An ASSERT inside a lambda leaves only the lambda, so the calling test
    // carries on with the next item.
    auto expectItem = [&](const ListItem& item, size_t k, const std::string& what) {
        EXPECT_EQ(item.name, name(k)) << what;
        ASSERT_EQ(item.valueCount, lengths[k]) << what;
        ASSERT_EQ(item.weightCount, lengths[k]) << what;
        EXPECT_EQ(item.values == nullptr, lengths[k] == 0) << what;
        for (int32_t j = 0; j < lengths[k]; ++j) {
            ASSERT_EQ(item.values[j], value(k, j)) << what << " value " << j;
            ASSERT_EQ(item.weights[j], weight(k, j)) << what << " weight " << j;
        }
    };

    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
        std::string data;
        const bool ascii = std::strcmp(format, "ascii") == 0;
        test::BinaryBytes binary(std::strcmp(format, "binary_big_endian") == 0);
        for (size_t k = 0; k < items; ++k) {
            const int32_t n = lengths[k];
            // Each ASCII item takes two lines, the name and values on one and the weights on the
            // other, so every list still has all its entries on the line that holds its count.
            if (ascii) {
                data += name(k) + " " + std::to_string(n);
                for (int32_t j = 0; j < n; ++j) data += " " + std::to_string(value(k, j));
                data += "\n" + std::to_string(n);
                // The cast to int prints a weight as 3, not 3.000000, matching the uchar type the
                // header declares.
                for (int32_t j = 0; j < n; ++j) data += " " + std::to_string(static_cast<int>(weight(k, j)));
                data += "\n";
                continue;
            }
            // Widths here must follow the header exactly: a 32-bit string length, ushort counts,
            // int values and uchar weights. A change on one side shifts everything read after it.
            binary.put<uint32_t>(static_cast<uint32_t>(name(k).size()));
            for (char c : name(k)) binary.put(c);
            binary.put<uint16_t>(static_cast<uint16_t>(n));
            for (int32_t j = 0; j < n; ++j) binary.put<int32_t>(value(k, j));
            binary.put<uint16_t>(static_cast<uint16_t>(n));
            for (int32_t j = 0; j < n; ++j) binary.put<uint8_t>(static_cast<uint8_t>(weight(k, j)));
        }
        if (!ascii) data = binary.str();
        const std::string file = std::string("ply\nformat ") + format + " 1.0\nelement item " +
                                 std::to_string(items) +
                                 "\nproperty string name\nproperty list ushort int values\n"
                                 "property list ushort uchar weights\nend_header\n" +
                                 data;
        for (const char* mode : {"kept", "reused", "reused after the first"}) {
            const std::string what = std::string(format) + ", " + mode;
            bool reuse = std::strcmp(mode, "reused") == 0;
            test::ScratchFolder folder;
            Parsed p(folder, file);
            ASSERT_TRUE(p.input) << what;
            int32_t count = 0;
            ASSERT_TRUE(ply_select_element(p.input.get(), 0, &count)) << what;
            ASSERT_EQ(count, static_cast<int32_t>(items)) << what;
            ply_bind_property(p.input.get(), bind("name", kPlyChar, offsetof(ListItem, name)));
            // The zero offset is only a placeholder. The next two lines replace the one-byte count
            // binding with a 32-bit one.
            PlyPropertyDecl values = bindList("values", kPlyInt, offsetof(ListItem, values), 0);
            values.countMemoryType = kPlyInt;
            values.countOffset = offsetof(ListItem, valueCount);
            ply_bind_property(p.input.get(), values);
            PlyPropertyDecl weights = bindList("weights", kPlyDouble, offsetof(ListItem, weights), 0);
            weights.countMemoryType = kPlyInt;
            weights.countOffset = offsetof(ListItem, weightCount);
            ply_bind_property(p.input.get(), weights);
            ply_reuse_item_memory(p.input.get(), reuse);
            std::vector<ListItem> read(items);
            std::vector<bool> kept(items);
            for (size_t k = 0; k < items; ++k) {
                ASSERT_TRUE(ply_get_element(p.input.get(), &read[k])) << what << " item " << k;
                // Recorded before reuse may be switched on below, so in the third mode item 0
                // counts as kept and the later items do not.
                kept[k] = !reuse;
                // With reuse on, the next read may overwrite these arrays, so the item has to be
                // checked before the loop goes round.
                if (reuse) expectItem(read[k], k, what + " item " + std::to_string(k));
                if (k == 0 && std::strcmp(mode, "reused after the first") == 0) {
                    reuse = true;
                    ply_reuse_item_memory(p.input.get(), true);
                }
            }
            // Kept items are checked only after every read is done, which would expose a later
            // item written over an earlier one.
            for (size_t k = 0; k < items; ++k) {
                if (kept[k]) expectItem(read[k], k, what + " item " + std::to_string(k));
            }
        }
    }
}

TEST(PlyParser, BadTypesCountsAndTruncatedDataFail) {
    struct Case {
        const char* name;
        std::string header;
        std::string data;
        const char* message;
    };
    // One buffer serves the negative count and the other serves two cases: 0x7FFFFFFF is taken as
    // a list count in one and as a string length in the other. In both, only four bytes follow it.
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
        // Takes the name from the parsed header so that one binding fits every case, including
        // those whose property is a number or a string and not a list.
        PlyPropertyDecl any = bindList(ply_elements(p.input.get())[0].properties[0].name.c_str(), kPlyInt,
                                       offsetof(Item, values), offsetof(Item, count));
        ply_bind_property(p.input.get(), any);
        Item item{};
        // Capture starts right before the read, so the message found must come from
        // ply_get_element and not from selecting or binding.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ply_get_element(p.input.get(), &item)) << c.name;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.name;
    }

    // An element with more items than the rest of the file holds is not selected, so neither its
    // records nor a cut-short item are ever reached.
    test::ScratchFolder folder;
    // The count fits in an int32, so the header itself is accepted. The refusal comes at
    // selection, where 2000000000 floats would need 8000000000 bytes and only 4 are left.
    Parsed p(
        folder,
        "ply\nformat binary_little_endian 1.0\nelement e 2000000000\nproperty float f\nend_header\n1234");
    ASSERT_TRUE(p.input);
    int32_t count = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ply_select_element(p.input.get(), 0, &count), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("runs past the end"), std::string::npos);
}

// A parsed value carries signed, unsigned and double forms, and store_item picks the one that
// suits the target type. 4000000000 is above the int32 limit, so it survives only if the unsigned
// form is used.
TEST(PlyParser, StoreConvertsThroughTheThreeForms) {
    PlyValue v;
    ASSERT_TRUE(get_ascii_item("4000000000", kPlyUint, v));
    EXPECT_EQ(v.u, 4000000000u);
    uint32_t u = 0;
    ASSERT_TRUE(store_item(&u, kPlyUint, v));
    EXPECT_EQ(u, 4000000000u);
    ASSERT_TRUE(get_ascii_item("nan", kPlyFloat, v));
    // Starts at 7 so that the 0 below shows NaN was really stored as zero and the target was not
    // just left untouched.
    int32_t i = 7;
    ASSERT_TRUE(store_item(&i, kPlyInt, v));
    EXPECT_EQ(i, 0);
    // Parsing accepts a leading plus and stops at the first character that is not part of the
    // number. The integer form is cut toward zero, 12.5 giving 12.
    ASSERT_TRUE(get_ascii_item("+12.5x", kPlyDouble, v));
    EXPECT_EQ(v.d, 12.5);
    EXPECT_EQ(v.i, 12);
    testing::internal::CaptureStderr();
    // An unknown memory type is reported and refused, with the type's number in the message.
    EXPECT_FALSE(store_item(&i, 9, v));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "store_item: bad type = 9\n");
}

}  // namespace
}  // namespace kv
