#pragma once
// Text that came from outside (a service's reply, a library's message that
// quotes a server or an address) made safe for a log or a terminal.

#include <string>
#include <string_view>

namespace orbelle {

// `text` with every control character replaced by "?": the C0 controls but
// tab (ESC among them, which starts the sequences that retitle, clear or
// rewrite a terminal), DEL, the C1 controls (U+0080 to U+009F, and the raw
// bytes 0x80 to 0x9F, which 8-bit terminals take as controls too) and every
// byte that is not part of well-formed UTF-8; and the characters that
// reorder the text shown around them (the bidirectional marks, embeddings,
// overrides and isolates: U+061C, U+200E-F, U+202A-E, U+2066-9), break its
// line (U+2028-9) or show nothing (the zero-width spaces and joiners
// U+200B-D, the invisible operators U+2060-4, the byte order mark U+FEFF,
// the tag characters U+E0000-7F). Everything else, tab and all other UTF-8 characters,
// stays as it is, so the result is valid UTF-8 with no byte below 0x20 but
// tab. A pure function; any thread.
std::string printableText(std::string_view text);

}  // namespace orbelle
