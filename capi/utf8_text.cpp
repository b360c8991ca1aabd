// The strict UTF-8 check and the copy into caller buffers.
#include "capi/utf8_text.h"

#include <cstring>

namespace kovrel_capi {

bool is_valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int length = 0;
        unsigned long code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;  // a continuation byte first, C0/C1 (always overlong), or F5 and above
        }
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0u) != 0x80u) return false;
            code = (code << 6) | (p[i] & 0x3Fu);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) return false;  // overlong
        if (code >= 0xD800 && code <= 0xDFFF) return false;  // a surrogate has no UTF-8 form
        if (code > 0x10FFFF) return false;
        p += length;
    }
    return true;
}

namespace {

void append_utf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string utf8_from_wide(const std::wstring& text) {
    constexpr unsigned long kReplacement = 0xFFFD;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned long code =
            static_cast<unsigned long>(text[i]) & (sizeof(wchar_t) == 2 ? 0xFFFFul : 0xFFFFFFFFul);
        if (sizeof(wchar_t) == 2 && code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {
            const unsigned long low = static_cast<unsigned long>(text[i + 1]) & 0xFFFFul;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = kReplacement;
        append_utf8(out, code);
    }
    return out;
}

kovrel_update_code copy_text_out(const std::string& text, char* buffer, std::size_t buffer_size,
                                 std::size_t* needed, std::string& message) {
    const std::size_t size = text.size() + 1;
    if (needed) *needed = size;
    if (!buffer && buffer_size > 0) {
        message = "buffer is NULL but its size is " + std::to_string(buffer_size);
        return KOVREL_UPDATE_BAD_ARGUMENT;
    }
    if (!buffer || buffer_size < size) {
        message = "buffer of " + std::to_string(buffer_size) + " bytes is too small: the text needs " +
                  std::to_string(size);
        return KOVREL_UPDATE_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), size);
    return KOVREL_UPDATE_OK;
}

}  // namespace kovrel_capi
