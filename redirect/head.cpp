// Telling whether the request head has come whole: its blank line.
#include "redirect.h"

// A line feed, then an empty line that ends in CR LF or, as RFC 9112 section 2.2 lets a recipient
// read any line, in a lone LF (section 2.1 ends the head with an empty line). Searched up to the
// text's zero byte as strstr would; the C library's search is fast on long texts, but its code
// and tables are pages of their own that every worker would fault in after its fork.
bool holds_blank_line(std::span<const char, request_head_size> request_head)
{
    const char* text = request_head.data();
    for (; *text != '\0'; ++text) {
        // Each comparison stops at a zero byte, so nothing after the text is read.
        if (text[0] == '\n' && (text[1] == '\n' || (text[1] == '\r' && text[2] == '\n'))) {
            return true;
        }
    }
    return false;
}
