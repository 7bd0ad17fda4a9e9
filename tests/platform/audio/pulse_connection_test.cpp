#include "platform/audio/pulse_connection.hpp"

#include <gtest/gtest.h>

namespace velmora::audio {
namespace {

TEST(PulseConnection, ReportsAnAbsentServerAsAConnectionFailure)
{
    try {
        PulseConnection::open(PulseConnectOptions{.server = "unix:/nonexistent/velmora/native",
                                                  .timeout = std::chrono::milliseconds(2000)});
        FAIL() << "connected to nothing";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioErrorKind::connectionFailed);
    }
}

}  // namespace
}  // namespace velmora::audio
