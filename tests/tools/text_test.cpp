// What reaches a terminal or a JSON reader of names and module text: nothing that
// moves the cursor, sets a window title or turns the text around.
#include "tools/common/text.h"

#include <gtest/gtest.h>

namespace {

struct Shown {
    const char* name;
    std::string in;
    std::string terminal;  // EscapeControls
    std::string json;      // JsonString
};

class TextShown : public ::testing::TestWithParam<Shown> {};

TEST_P(TextShown, EscapesWhatWouldActOnTheScreen) {
    EXPECT_EQ(tools::EscapeControls(GetParam().in), GetParam().terminal);
    EXPECT_EQ(tools::JsonString(GetParam().in), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Each, TextShown,
    ::testing::Values(Shown{"Plain", "song.mdl", "song.mdl", "\"song.mdl\""},
                      Shown{"WindowTitle", "\x1b]0;owned\x07.mdl", "\\x1B]0;owned\\x07.mdl",
                            "\"\\u001b]0;owned\\u0007.mdl\""},
                      Shown{"Backslash", "a\\x1B", "a\\x5Cx1B", "\"a\\\\x1B\""},
                      Shown{"C1Control",
                            "a\xc2\x9b"
                            "2J",
                            "a\\u009B2J", "\"a\\u009b2J\""},
                      Shown{"RightToLeftOverride", "evil\xe2\x80\xaegpj.mdl", "evil\\u202Egpj.mdl",
                            "\"evil\\u202egpj.mdl\""},
                      Shown{"Isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069", "\"\\u2066x\\u2069\""},
                      Shown{"Marks", "\xe2\x80\x8f\xd8\x9c", "\\u200F\\u061C", "\"\\u200f\\u061c\""},
                      Shown{"LineSeparator",
                            "a\xe2\x80\xa8"
                            "b",
                            "a\\u2028b", "\"a\\u2028b\""},
                      Shown{"OtherLettersStay", "caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5",
                            "caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5",
                            "\"caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextShown, FileNamesAndModuleTextComeOutAsUtf8) {
    // A byte that is no UTF-8 is U+FFFD, and still nothing acts on the screen.
    EXPECT_EQ(tools::ShownName("x\xff\x1b[2J\xe2\x80\xae.mdl"), "x\xef\xbf\xbd\\x1B[2J\\u202E.mdl");
    // Code page 437's letters; its control bytes stay, to be escaped.
    EXPECT_EQ(tools::EscapeControls(tools::Cp437Text("Caf\x82 \x01")), "Caf\xc3\xa9 \\x01");
}

}  // namespace
