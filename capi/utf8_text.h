// The C boundary's texts: the strict UTF-8 check of what a caller passes in,
// and the copy of a text into a caller's buffer with the size it needs.
#pragma once

#include <cstddef>
#include <string>

#include "kovrel_update.h"

namespace kovrel_capi {

// True when `text` is well-formed UTF-8: no overlong form, no surrogate,
// nothing above U+10FFFF, no sequence cut short.
bool is_valid_utf8(const std::string& text);

// UTF-8 of a wide text (UTF-16 where wchar_t has 16 bits, as on Windows;
// UTF-32 elsewhere); an unpaired surrogate or a value beyond U+10FFFF
// becomes U+FFFD, since this text is only shown or passed on.
std::string utf8_from_wide(const std::wstring& text);

// Copies `text` and its NUL into `buffer` when `buffer_size` holds them;
// `*needed` (when not NULL) is set either way. KOVREL_UPDATE_OK, or
// KOVREL_UPDATE_BUFFER_TOO_SMALL with nothing written, or
// KOVREL_UPDATE_BAD_ARGUMENT for a NULL buffer given a size; `message` is
// set on failure.
kovrel_update_code copy_text_out(const std::string& text, char* buffer, std::size_t buffer_size,
                                 std::size_t* needed, std::string& message);

}  // namespace kovrel_capi
