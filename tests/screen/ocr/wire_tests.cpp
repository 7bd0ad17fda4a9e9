#include "screen/ocr/wire.hpp"

#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <thread>

namespace velmora::screen {
namespace {

WireObservation observation(std::string text) { return {std::move(text), 0.1, 0.2, 0.3, 0.4, 0.9f}; }

TEST(WireLines, EachKeptLineCosts384BytesPlusSixPerTextByte)
{
    const std::vector<WireObservation> one = {observation("abcdefghij")};  // 10 bytes: 444
    EXPECT_EQ(makeWireLines(one, 446)->size(), 1u);
    EXPECT_FALSE(makeWireLines(one, 445).has_value()) << "the array is never cut short";
    const std::vector<WireObservation> withNoise = {observation("~~~~~"), observation("abcdefghij"), observation("")};
    EXPECT_EQ(makeWireLines(withNoise, 446)->size(), 1u) << "implausible lines are left out and cost nothing";
    EXPECT_FALSE(makeWireLines({}, 1).has_value());
    EXPECT_TRUE(makeWireLines({}, 2)->empty());
}

TEST(WireLines, EncodeAsOneArrayOfCompleteLinesAndRefuseNonFiniteNumbers)
{
    const std::vector<WireLine> lines = {{"Hello \"quoted\" \xE5\xAD\x97", 0.25, 0.5, 0.5, 0.25, 0.75f}};
    const auto encoded = encodeWireLines(lines);
    ASSERT_TRUE(encoded.has_value());
    const auto parsed = json::parse(*encoded);
    ASSERT_TRUE(parsed.is_array());
    const auto& line = parsed.as_array().at(0).as_object();
    EXPECT_EQ(line.size(), 6u);
    EXPECT_EQ(line.at("text").as_string(), "Hello \"quoted\" \xE5\xAD\x97");
    EXPECT_EQ(line.at("x").to_number<double>(), 0.25);
    EXPECT_EQ(line.at("confidence").to_number<double>(), 0.75);
    EXPECT_EQ(encodeWireLines({}), "[]");
    EXPECT_FALSE(encodeWireLines({{"x", std::numeric_limits<double>::infinity(), 0, 0, 0, 0}}).has_value());
}

TEST(WireLines, ReadAllStopsAtTheLimit)
{
    for (const auto& [size, limit, readable] :
         {std::tuple{100, 100, true}, std::tuple{101, 100, false}, std::tuple{0, 0, true},
          std::tuple{70000, 70000, true}, std::tuple{70001, 70000, false}}) {
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        std::thread writer([&, size = size] {
            const std::string bytes(static_cast<std::size_t>(size), 'x');
            [[maybe_unused]] const auto written = ::write(pipe[1], bytes.data(), bytes.size());
            ::close(pipe[1]);
        });
        const auto read = readAll(pipe[0], limit);
        writer.join();
        ::close(pipe[0]);
        EXPECT_EQ(read.has_value(), readable) << size << " bytes, limit " << limit;
        if (read) {
            EXPECT_EQ(read->size(), static_cast<std::size_t>(size));
        }
    }
}

}  // namespace
}  // namespace velmora::screen
