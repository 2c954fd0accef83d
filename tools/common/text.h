#pragma once
// Text that the front-ends show: file names are UTF-8 (bytes that are not become
// U+FFFD), text inside a module is DOS code page 437; both come out as UTF-8 with
// control characters escaped, for a terminal and for JSON.
#include <string>
#include <string_view>

namespace tools {

// Valid UTF-8 sequences as they are; every byte of an invalid one becomes U+FFFD.
std::string FileNameText(std::string_view bytes);
// Code page 437 to UTF-8. Bytes 0x00-0x1F and 0x7F stay control characters (their
// graphic forms are only what a DOS screen shows for them) and are escaped later.
std::string Cp437Text(std::string_view bytes);
// UTF-8 for a terminal: C0 controls, DEL and the backslash as \xNN; C1 controls and
// the characters that reorder or break the text around them (bidirectional
// overrides such as U+202E, marks, isolates, U+2028/U+2029) as \uNNNN; everything
// else as it is.
std::string EscapeControls(std::string_view utf8);
// A file name as a terminal is to show it: FileNameText, then EscapeControls.
std::string ShownName(std::string_view fileName);
// A length for people: "1:02.77", past an hour "1:02:03.45".
std::string FormatLength(double seconds);
// UTF-8 as a JSON string, quotes included: controls and the reordering characters as
// \uNNNN, so that the JSON too is safe to show.
std::string JsonString(std::string_view utf8);

}  // namespace tools
