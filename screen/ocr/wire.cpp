#include "screen/ocr/wire.hpp"

#include "screen/text/line_validity.hpp"

#include <boost/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace velmora::screen {

std::optional<std::vector<WireLine>> makeWireLines(const std::vector<WireObservation>& observations,
                                                   std::int64_t maximumOutputBytes)
{
    if (maximumOutputBytes < 2)
        return std::nullopt;
    std::int64_t budget = maximumOutputBytes - 2;
    std::vector<WireLine> lines;
    lines.reserve(std::min<std::size_t>(static_cast<std::size_t>(maximumOutputBytes / 384), observations.size()));
    for (const auto& observation : observations) {
        if (!RecognizedLineValidity::isPlausible(observation.text))
            continue;
        budget -= 384 + 6 * static_cast<std::int64_t>(observation.text.size());
        if (budget < 0)
            return std::nullopt;
        lines.push_back({observation.text, observation.x, observation.y, observation.width, observation.height,
                         observation.confidence});
    }
    return lines;
}

std::optional<std::string> encodeWireLines(const std::vector<WireLine>& lines)
{
    boost::json::array array;
    array.reserve(lines.size());
    for (const auto& line : lines) {
        for (double value : {line.x, line.y, line.width, line.height, static_cast<double>(line.confidence)}) {
            if (!std::isfinite(value))
                return std::nullopt;
        }
        array.push_back(boost::json::object{{"text", line.text},
                                            {"x", line.x},
                                            {"y", line.y},
                                            {"width", line.width},
                                            {"height", line.height},
                                            {"confidence", static_cast<double>(line.confidence)}});
    }
    return boost::json::serialize(array);
}

std::optional<std::vector<std::uint8_t>> readAll(int fd, std::int64_t limit)
{
    std::vector<std::uint8_t> collected;
    std::uint8_t buffer[65536];
    for (;;) {
        const std::int64_t remaining = limit - static_cast<std::int64_t>(collected.size());
        if (remaining < 0)
            return std::nullopt;
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(remaining + 1, sizeof buffer));
        const auto count = ::read(fd, buffer, wanted);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd entry{fd, POLLIN, 0};
                ::poll(&entry, 1, -1);
                continue;
            }
            return std::nullopt;
        }
        if (count == 0)
            return collected;
        collected.insert(collected.end(), buffer, buffer + count);
        if (static_cast<std::int64_t>(collected.size()) > limit)
            return std::nullopt;
    }
}

}  // namespace velmora::screen
