// Whether a request head is whole, as a table of texts in the worker's buffer. The buffer ends
// at an inaccessible page and is filled with line feeds first, so a search that read past the
// text's zero byte would find a blank line there, or fault.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redirect.h"

using namespace std::string_view_literals;

namespace {

std::span<char, request_head_size> guarded_buffer()
{
    static char* const buffer = [] {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* const pages =
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(pages, MAP_FAILED);
        EXPECT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
        return static_cast<char*>(pages) + page - request_head_size;
    }();
    std::memset(buffer, '\n', request_head_size);
    return std::span<char, request_head_size>(buffer, request_head_size);
}

// The worker's way: `text` at the start of the buffer, a zero byte right after it.
bool holds(std::string_view text)
{
    const auto request_head = guarded_buffer();
    std::memcpy(request_head.data(), text.data(), text.size());
    request_head[text.size()] = '\0';
    return holds_blank_line(request_head);
}

struct head_case {
    const char* name;
    std::string_view text;
    bool whole;
};

constexpr head_case cases[] = {
    {"CR LF CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
    {"LF LF", "GET / HTTP/1.1\nHost: a\n\n", true},
    {"LF CR LF", "GET / HTTP/1.1\nHost: a\n\r\n", true},
    {"CR LF LF", "GET / HTTP/1.1\r\nHost: a\r\n\n", true},
    {"bytes after the blank line", "GET / HTTP/1.1\r\n\r\nHost: late", true},
    {"blank line first", "\n\n", true},
    {"headers not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", false},
    {"last CR LF still missing its LF", "GET / HTTP/1.1\r\nHost: a\r\n\r", false},
    {"CR CR is no blank line", "GET / HTTP/1.1\r\r\r\r", false},
    {"LF CR CR LF is no blank line", "GET / HTTP/1.1\n\r\r\n", false},
    {"zero byte before the blank line", "GET / HTTP/1.1\r\n\0\r\n"sv, false},
    {"zero byte inside the blank line", "GET / HTTP/1.1\r\n\r\0\n"sv, false},
    {"empty", "", false},
};

} // namespace

TEST(Head, BlankLine)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(holds(c.text), c.whole);
    }
}

// As the worker reads: each piece appended to the text, then the whole text searched again. Only
// the last piece completes the blank line.
TEST(Head, BlankLineSplitAcrossReads)
{
    struct split_case {
        const char* name;
        std::vector<std::string_view> pieces;
    };
    const split_case splits[] = {
        {"CR LF CR LF a byte at a time", {"GET / HTTP/1.1\r\nHost: a", "\r", "\n", "\r", "\n"}},
        {"LF LF split", {"GET / HTTP/1.1\n", "\n"}},
        {"LF CR LF split before the LF", {"GET / HTTP/1.1\n\r", "\n"}},
        {"CR LF LF split after the CR", {"GET / HTTP/1.1\r", "\n\n"}},
    };
    for (const auto& c : splits) {
        SCOPED_TRACE(c.name);
        const auto request_head = guarded_buffer();
        std::size_t count = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            std::memcpy(request_head.data() + count, c.pieces[i].data(), c.pieces[i].size());
            count += c.pieces[i].size();
            request_head[count] = '\0';
            EXPECT_EQ(holds_blank_line(request_head), i + 1 == c.pieces.size()) << "piece " << i;
        }
    }
}

// 2047 bytes, the most the worker reads: the zero byte after them is the buffer's last byte, and
// the next page is inaccessible, so the search must stop exactly at the zero byte.
TEST(Head, FullBuffer)
{
    struct full_case {
        const char* name;
        std::string_view ending;
        bool whole;
    };
    constexpr full_case endings[] = {
        {"no blank line", "\r\nX: y", false},     {"ends in LF", "\r\nX: y\n", false},
        {"ends in LF CR", "\r\nX: y\n\r", false}, {"ends in CR LF CR LF", "\r\nX: y\r\n\r\n", true},
        {"ends in LF LF", "\r\nX: y\n\n", true},
    };
    for (const auto& c : endings) {
        SCOPED_TRACE(c.name);
        std::string text = "GET / HTTP/1.1\r\nX-Pad: ";
        text.append(request_head_size - 1 - text.size() - c.ending.size(), 'p');
        text.append(c.ending);
        ASSERT_EQ(text.size(), request_head_size - 1);
        EXPECT_EQ(holds(text), c.whole);
    }
}
