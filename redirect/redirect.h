// The HTTP exchange: when a request head is whole, what is taken from it, and the one response
// that is sent back.
#pragma once

#include <cstddef>
#include <span>

/// Capacity of the buffer that holds the request head: 2047 received bytes and a zero byte.
inline constexpr std::size_t request_head_size = 2048;
/// Capacity of the host that redirects name: 255 characters and a zero byte.
inline constexpr std::size_t redirect_host_size = 256;
/// Capacity of the path that redirects carry: 1023 characters and a zero byte.
inline constexpr std::size_t redirect_path_size = 1024;
/// Capacity of the formatted response: room for the longest one and a zero byte, so a
/// response is never cut (format.cpp proves the fit when it compiles).
inline constexpr std::size_t response_text_size = 1408;

/// The HTTPS port that redirects name when none is given, and leave out of the Location.
inline constexpr int default_target_port = 443;

/// Whether `request_head`, which must hold a zero byte, holds the blank line that ends a request
/// head; the text ends at its first zero byte, and nothing after it is read. The blank line is a
/// line feed followed by an empty line ended by CR LF or by a lone LF: CR LF CR LF, LF LF,
/// LF CR LF and CR LF LF all end a head. Cannot fail.
[[nodiscard]] bool holds_blank_line(std::span<const char, request_head_size> request_head);

/// Fills `redirect_host` and `redirect_path` from `request_head`, which must hold a zero byte;
/// the text ends at its first zero byte. Both are parts of a URI as RFC 3986 writes them, so the
/// Location built from them is one whatever bytes the head held.
/// The host is the authority of an absolute "http://" target, whose end is the first "/", "?" or
/// "#", or else the value of the first header line named "Host" (any case); in either, without
/// the port. It is a reg-name or IPv4 address, or a bracketed IP literal, as the client wrote it,
/// cut to at most 255 characters before an escape that would not fit whole; "localhost" when
/// the head names none or names something that is not a host and port (userinfo, "/", a control
/// byte, a bracket that does not close, a port that is not a number).
/// The path is the request target, or what follows an absolute target's authority, with every
/// byte that may not stand there escaped as "%XX" in upper-case hex (a "%" that begins an escape
/// and the first "#" stand); at most 1023 characters written, ending before a byte or escape
/// that would not fit whole; "/" when the head names none. Both outputs are zero-terminated.
/// Cannot fail.
void extract_target(std::span<const char, request_head_size> request_head,
                    std::span<char, redirect_host_size> redirect_host,
                    std::span<char, redirect_path_size> redirect_path);

/// Writes into `response_text` the 301 response that sends the client to
/// https://`redirect_host`[:`target_port`]`redirect_path`, with the port shown unless it is
/// `default_target_port` and a "/" put before a path that does not begin with one.
/// `redirect_host` and `redirect_path` are zero-terminated and within their capacities above,
/// and put in as they are: from `extract_target`, the Location is an RFC 3986 URI.
/// `target_port` is 1 to 65535. The response is always whole and zero-terminated; returns its
/// length in bytes. Cannot fail.
[[nodiscard]] std::size_t format_response(std::span<char, response_text_size> response_text,
                                          const char* redirect_host, const char* redirect_path,
                                          int target_port);
