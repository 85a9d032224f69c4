// Output names of extracted members, and the name column measured over a member list.
#include "engine/extract_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/member_names.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

ArchiveEntry entry(std::string path, std::size_t offset = 0) {
    ArchiveEntry e;
    e.path = std::move(path);
    e.stored_name_offset = offset;
    return e;
}

TEST(ExtractionName, StaysInsideTheDestination) {
    struct Case {
        const char* stored;
        bool drop_paths;  // flag E
        const char* expected;
    } cases[] = {
        {"dir\\sub\\f.txt", false, "dir/sub/f.txt"},
        {"dir/sub/f.txt", false, "dir/sub/f.txt"},
        {"\\abs\\f.txt", false, "abs/f.txt"},
        {"//abs//f.txt", false, "abs/f.txt"},
        {"..\\..\\f.txt", false, "f.txt"},
        {"a\\.\\b\\..\\c", false, "a/b/c"},
        {"C:\\x\\y", false, "x/y"},
        {"C:y", false, "y"},
        {"x\\Foo::Bar.3pm", false, "x/Foo::Bar.3pm"},
        // A name that ends in a separator keeps it, so that it is refused.
        {"dir\\", false, "dir/"},
        {"dir\\sub\\", true, "SUB/"},
        // Nothing left once the unsafe parts are gone.
        {"..\\.\\", false, ""},
        {".", false, ""},
        {"", false, ""},
        {"dir\\Sub\\f.txt", true, "F.TXT"},
        {"f.txt", true, "F.TXT"},
    };
    for (const auto& c : cases) {
        Options o;
        if (c.drop_paths) o.flag_set(FLAG_E);
        EXPECT_EQ(extraction_name(entry(c.stored), o), c.expected) << c.stored;
    }
    // Only the part from the stored-name offset on is used.
    EXPECT_EQ(extraction_name(entry("top\\dir\\f.txt", 4), Options{}), "dir/f.txt");
}

class MeasureSelection : public ::testing::Test {
protected:
    void SetUp() override { text_selection().charset = kUtf8Charset; }
    void TearDown() override {
        name_settings() = NameSettings{};
        text_selection() = TextSelection{};
    }
};

// The column takes the widest name as shown, plus 3: by characters, not bytes, and by the
// name that is shown, which a vouched-for Unicode path replaces.
TEST_F(MeasureSelection, ColumnFitsTheWidestShownName) {
    Engine eng;
    EntryList list;
    list.push_back(entry("abc.txt"));
    list.back().unpacked_size = 5;
    list.push_back(entry("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.t"));  // 10 bytes, 6 columns
    list.back().unpacked_size = 7;
    measure_selection(eng, list, false);
    EXPECT_EQ(eng.name_width, 7u + 3);
    EXPECT_EQ(eng.total_size, 12u);

    list.push_back(entry("x.txt"));
    list.back().unicode_path = "a-much-longer-name.txt";
    measure_selection(eng, list, false);
    EXPECT_EQ(eng.name_width, 22u + 3);

    // Control characters show as one '?' each; the stored-name offset leaves the prefix out.
    EntryList other;
    other.push_back(entry("a\x01\x02" "b"));
    other.push_back(entry("some\\dir\\n.c", 9));
    measure_selection(eng, other, false);
    EXPECT_EQ(eng.name_width, 4u + 3);
}

}  // namespace
}  // namespace q9
