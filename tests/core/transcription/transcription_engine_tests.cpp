#include "core/transcription/transcription_engine.hpp"

#include "core/pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace velmora::core {
namespace {

TEST(TranscriptionEngine, DefaultAssetProgressIsOneReadyValue)
{
    boost::asio::io_context io;
    std::vector<double> progress;
    bool finished = false;
    boost::asio::co_spawn(
        io,
        [&]() -> runtime::Awaitable<void> {
            auto stream = readyAssetProgress();
            while (auto value = co_await stream.next())
                progress.push_back(*value);
            finished = true;
        },
        boost::asio::detached);
    ASSERT_TRUE(testing::pumpUntil(io, [&] { return finished; }));
    EXPECT_EQ(progress, std::vector<double>{1.0});
}

}  // namespace
}  // namespace velmora::core
