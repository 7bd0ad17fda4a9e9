// Checks on the texts that go into a request line or header, and the reading of "Retry-After".
// A text that could split a header or a request is refused before any byte is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::net {

struct HttpHeader {
    std::string name;
    std::string value;

    bool operator==(const HttpHeader&) const = default;
};

// A header name is an HTTP token (letters, digits and !#$%&'*+-.^_`|~), never empty.
bool isValidHeaderName(std::string_view name);

// A header value holds no control character (CR, LF, NUL, tab, DEL and the rest of C0), so a
// credential can never inject a header line or end the request early.
bool isValidHeaderValue(std::string_view value);

// A request method is an HTTP token.
bool isValidMethod(std::string_view method);

// The request target starts with "/" and holds only visible ASCII.
bool isValidRequestTarget(std::string_view target);

// The "Retry-After" text that a response passes on: at most 64 bytes, printable ASCII only;
// none otherwise. The text is kept as received.
std::optional<std::string> filteredRetryAfter(std::optional<std::string_view> header);

// Decimal seconds ("1.5", "5", "0.0004"): digits and at most one full stop, no white space,
// sign, exponent, unit or date. None for anything else.
std::optional<double> parseRetryAfterSeconds(std::optional<std::string_view> text);

// A delay honoured only up to 5 seconds: finite, 0 to 5.0 seconds, in milliseconds rounded up.
std::optional<std::int64_t> boundedRetryDelayMilliseconds(double seconds);

}  // namespace velmora::platform::net
