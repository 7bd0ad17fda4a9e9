#include "platform/json/date.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace velmora {

Date Date::now() { return fromSystemTime(std::chrono::system_clock::now()); }

Date Date::fromSystemTime(std::chrono::system_clock::time_point t)
{
    using namespace std::chrono;
    return fromUnixSeconds(duration<double>(t.time_since_epoch()).count());
}

std::string formatISO8601(Date date)
{
    // 0000-01-01T00:00:00Z and the second after 9999-12-31T23:59:59Z: the years of four digits that
    // parseISO8601 reads. Beyond them (a stored 1e300, a NaN) the conversion to time_t is undefined.
    constexpr double firstSecond = -62167219200.0;
    constexpr double endSecond = 253402300800.0;
    double unix = date.unixSeconds();
    if (!(unix >= firstSecond - 1 && unix < endSecond)) {
        return std::string(unrepresentableDateText);
    }
    double whole = std::floor(unix);
    auto millis = static_cast<int>(std::llround((unix - whole) * 1000.0));
    if (millis == 1000) {
        whole += 1;
        millis = 0;
    }
    if (whole < firstSecond || whole >= endSecond) {
        return std::string(unrepresentableDateText);
    }
    std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (millis != 0) {
        text += fmt::format(".{:03}", millis);
    }
    text += 'Z';
    return text;
}

namespace {

bool readDigits(std::string_view text, size_t& pos, size_t count, int& out)
{
    if (pos + count > text.size()) {
        return false;
    }
    out = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, size_t& pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

}  // namespace

std::optional<Date> parseISO8601(std::string_view text)
{
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
        !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    double fraction = 0;
    if (expect(text, pos, '.')) {
        size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
        // from_chars, not strtod: the decimal point must not follow the locale the application runs under.
        std::string digits = "0." + std::string(text.substr(start, pos - start));
        // Only digits follow "0.", so the one error is an underflow, which leaves the fraction 0.
        std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
    }
    int offsetSeconds = 0;
    if (expect(text, pos, 'Z')) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos] == '+' ? 1 : -1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(text, pos, 2, oh) || !expect(text, pos, ':') || !readDigits(text, pos, 2, om) || oh > 23 ||
            om > 59) {
            return std::nullopt;
        }
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    std::tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    std::time_t seconds = timegm(&utc);
    // timegm normalises impossible dates (Feb 31): refuse them instead.
    std::tm check{};
    gmtime_r(&seconds, &check);
    if (check.tm_mday != day || check.tm_mon != month - 1) {
        return std::nullopt;
    }
    return Date::fromUnixSeconds(static_cast<double>(seconds - offsetSeconds) + fraction);
}

}  // namespace velmora
