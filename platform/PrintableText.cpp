#include "platform/PrintableText.h"

namespace orbelle {
namespace {

constexpr char kReplacement = '?';

bool inRange(std::string_view text, std::size_t at, unsigned char low, unsigned char high) {
  if (at >= text.size()) return false;
  const auto byte = static_cast<unsigned char>(text[at]);
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence that starts `text` with a
// byte of 0x80 or above, or 0 when it is not one (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing past
// U+10FFFF).
std::size_t sequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return 0;
  }
  if (!inRange(text, 1, secondLow, secondHigh)) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!inRange(text, i, 0x80, 0xBF)) return 0;
  }
  return length;
}

// U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
bool c1Control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) < 0xA0;
}

// The characters that change the direction of the text around them: a
// server's words holding U+202E would show a line that reads otherwise than
// its bytes, and put what follows it (our own words too) out of order. The
// line and paragraph separators, which break a line as a newline does. And
// those that show nothing at all, with which two texts that read the same
// differ: the zero-width spaces and joiners, the invisible operators, the
// byte order mark and the tag characters.
// U+061C, U+200B-F, U+2028-9, U+202A-E, U+2060-4, U+2066-9, U+FEFF,
// U+E0000-7F.
bool hiddenOrReordering(std::string_view sequence) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return at(0) == 0xD8 && at(1) == 0x9C;
  if (sequence.size() == 4)  // U+E0000-7F: F3 A0 80 80 to F3 A0 81 BF
    return at(0) == 0xF3 && at(1) == 0xA0 && (at(2) == 0x80 || at(2) == 0x81);
  if (sequence.size() != 3) return false;
  if (at(0) == 0xEF) return at(1) == 0xBB && at(2) == 0xBF;
  if (at(0) != 0xE2) return false;
  if (at(1) == 0x80) return (at(2) >= 0x8B && at(2) <= 0x8F) || (at(2) >= 0xA8 && at(2) <= 0xAE);
  return at(1) == 0x81 && ((at(2) >= 0xA0 && at(2) <= 0xA4) || (at(2) >= 0xA6 && at(2) <= 0xA9));
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool control = (byte < 0x20 && byte != '\t') || byte == 0x7F;
      out += control ? kReplacement : static_cast<char>(byte);
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text.substr(i));
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (c1Control(text.substr(i, length)) || hiddenOrReordering(text.substr(i, length))) {
      out += kReplacement;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace orbelle
