// What a file name of a build must be for the client to take it: the tests
// the packer applies to every name before it writes a bundle.
#pragma once

#include <string>

namespace updater {

// True when `text` is well-formed UTF-8: no stray continuation byte, no
// truncated or overlong sequence, no surrogate, nothing above U+10FFFF.
bool is_valid_utf8(const std::string& text);

// The key under which Windows would take two names for one file: the name
// with letters folded to lower case (ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic). Expects valid UTF-8.
// NEEDSWORK: Windows folds by the volume's upper-case table, which covers
// more scripts than these; names differing only in the case of other letters
// are not caught.
std::string case_fold_key(const std::string& utf8);

// Why the client would refuse `name` (a relative path with "/" separators):
// not UTF-8, a control character (which the manifest cannot carry), a path
// the path policy refuses, or one it would read
// differently (a backslash is a separator to the client). Empty when the
// name is acceptable. Protected names are not judged here.
std::string name_refusal(const std::string& name);

// Width of `utf8` in terminal cells: one per character, two for the wide
// East Asian ranges.
std::size_t display_width(const std::string& utf8);

// The longest leading part of `utf8` no wider than `cells`, ending on a
// character boundary; `tail` takes the trailing part instead.
std::string fit_display_width(const std::string& utf8, std::size_t cells, bool tail);

}  // namespace updater
