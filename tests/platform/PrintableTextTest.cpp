// Text from outside on its way to a log, a terminal or the screen: control
// characters and those that reorder the line replaced, everything else kept.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/PrintableText.h"

namespace orbelle {
namespace {

// No byte below 0x20 but tab, no DEL, no C1 control, no character that
// reorders or breaks the line, and valid UTF-8.
bool safeForATerminal(const std::string& text) {
  // Each needle is the full UTF-8 sequence of one character, so a match cannot begin inside
  // another character.
  for (const char* reorders :
       {"\u061C", "\u200E", "\u200F", "\u2028", "\u2029", "\u202A", "\u202B", "\u202C", "\u202D",
        "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (text.find(reorders) != std::string::npos) return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
    // without the cast 日本 would fail.
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 85 fails here while C2 A0, the
    // no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return false;
    }
  }
  // Broken UTF-8 and the hidden characters not listed above are left to printableText: text it
  // would still change fails, so cleaning twice has to give the same as cleaning once.
  return printableText(text) == text;
}

struct Case {
  const char* name;
  // Not a pointer, so that the NUL case keeps what follows the NUL; its explicit length of 6
  // counts a, NUL, b, backspace, c and bell.
  std::string in;
  std::string out;
};

const Case kCases[] = {
    {"plain text stays", "Cannot reach 127.0.0.1:1 (connection refused)",
     "Cannot reach 127.0.0.1:1 (connection refused)"},
    {"tab stays", "a\tb", "a\tb"},
    {"UTF-8 beyond ASCII stays", "Chaîne 日本 €5 🎥", "Chaîne 日本 €5 🎥"},
    {"terminal title sequence", "user\x1b]0;owned\x07name", "user?]0;owned?name"},
    {"clear screen and move the cursor", "\x1b[2J\x1b[H", "?[2J?[H"},
    {"line breaks and carriage return", "one\ntwo\r\nthree", "one?two??three"},
    {"NUL, backspace and bell", std::string("a\0b\bc\a", 6), "a?b?c?"},
    {"DEL", "rub\x7fout", "rub?out"},
    {"C1 CSI as UTF-8",
     "x\xc2\x9b"
     "2Jy",
     "x?2Jy"},
    {"C1 next line as UTF-8", "x\xc2\x85y", "x?y"},
    {"first character after C1 stays", "\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    {"raw 8-bit CSI",
     "x\x9b"
     "2Jy",
     "x?2Jy"},
    {"truncated sequence at the end", "ab\xe2\x82", "ab??"},
    {"overlong slash", "\xc0\xaf", "??"},
    {"surrogate half", "\xed\xa0\x80", "???"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
    {"right-to-left override turns what follows around", "key\u202Etxt.exe", "key?txt.exe"},
    {"every embedding, override and their pop", "\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee",
     "?a?b?c?d?e"},
    {"isolates", "\u2066a\u2067b\u2068c\u2069", "?a?b?c?"},
    {"direction marks", "\u200Ea\u200Fb\u061Cc", "?a?b?c"},
    {"line and paragraph separators", "one\u2028two\u2029three", "one?two?three"},
    {"neighbours of the direction characters stay", "\u200A\u2010\u2027\u202F\u2065\u206A\u061B",
     "\u200A\u2010\u2027\u202F\u2065\u206A\u061B"},
    {"zero-width spaces and joiners", "pay\u200Bpal\u200Cx\u200Dy", "pay?pal?x?y"},
    {"invisible operators and the word joiner", "a\u2060b\u2061c\u2064d", "a?b?c?d"},
    {"a byte order mark", "\uFEFFtext", "?text"},
    {"tag characters", "ok\U000E0001\U000E0041\U000E007Fend", "ok???end"},
    {"neighbours of the hidden characters stay", "\u2065\uFEFE\uFF00\U000E0080\U000DFFFF",
     "\u2065\uFEFE\uFF00\U000E0080\U000DFFFF"},
    {"empty", "", ""},
};

TEST(PrintableText, ReplacesControlCharactersAndKeepsTheRest) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string cleaned = printableText(c.in);
    EXPECT_EQ(cleaned, c.out);
    EXPECT_TRUE(safeForATerminal(cleaned));
  }
}

TEST(PrintableText, EveryByteValueComesOutSafe) {
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    const std::string one(1, static_cast<char>(byte));
    EXPECT_TRUE(safeForATerminal(printableText("<" + one + ">")));
    // After C2, bytes 80 to 9F complete a C1 control, A0 to BF complete another character, and the
    // others leave C2 without its second byte.
    EXPECT_TRUE(safeForATerminal(printableText("\xc2" + one)));
  }
}

// The log cleans every line on its way to whatever sink there is.
TEST(PrintableText, TheLogPassesOnlyCleanedLines) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& c : kCases) logLine(c.in);
  logf("%s said: %s", "service\x1b[31m", "bye\r\n");
  // The sink refers to the local vector, so it is removed before the ASSERT below, which can leave
  // the function early.
  setLogSink({});

  ASSERT_EQ(lines.size(), std::size(kCases) + 1);
  for (std::size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(lines[i], kCases[i].out) << kCases[i].name;
  EXPECT_EQ(lines.back(), "service?[31m said: bye??");
}

}  // namespace
}  // namespace orbelle
