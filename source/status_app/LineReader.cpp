/*
 * Reads a text file line by line and makes each line valid UTF-8. Open hands out a reader that
 * owns the stream until its destructor closes it, and NextLine passes the raw bytes through
 * RepairUtf8 before returning them.
 */
#include "status_app/LineReader.h"

#include <cstdlib>
#include <cstring>

namespace veyra::statusapp {

std::unique_ptr<LineReader> LineReader::Open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) return nullptr;
    return std::unique_ptr<LineReader>(new LineReader(path, file));
}

LineReader::~LineReader() { std::fclose(file_); }

std::optional<std::string> LineReader::NextLine() {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const ssize_t read = ::getline(&buffer, &capacity, file_);
    std::optional<std::string> line;
    if (read > 0) line = RepairUtf8(buffer, std::strlen(buffer));
    // getline allocates the buffer and may do so even when it reads nothing, so it is freed on
    // both outcomes.
    std::free(buffer);
    return line;
}

std::string RepairUtf8(const char* data, std::size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        unsigned lowest = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            lowest = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            lowest = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            lowest = 0x10000;
        }
        bool valid = length != 0 && i + length <= size;
        // The mask keeps the lead byte's payload bits: for E2 82 AC it is 0x0F, and the loop
        // builds 0x2, 0x82, then 0x20AC.
        unsigned code = length ? (c & (0xFF >> (length + 1))) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        // Rejects overlong forms, surrogates and values past Unicode's end; C0 80 decodes to 0,
        // below 0x80.
        if (valid && (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
        if (valid) {
            out.append(data + i, length);
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // Only one byte is skipped, so E2 41 becomes U+FFFD followed by an intact "A".
            ++i;
        }
    }
    return out;
}

}  // namespace veyra::statusapp
