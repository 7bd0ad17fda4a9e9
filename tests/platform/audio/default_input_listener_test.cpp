// The default-input listener against the private PulseAudio daemon of scripts/test.sh (default
// source "velmora_mic", default sink "velmora_null"): a change of the default source is reported
// once, a change of the default sink (the same kind of server event) never.

#include "platform/audio/default_input_listener.hpp"
#include "pulse_test_support.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <pulse/error.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace velmora::audio {
namespace {

using namespace std::chrono_literals;
using testing::LoadedModule;
using testing::pactl;

class DefaultInputListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(testing::pulseUnavailableReason());
        lock_.emplace();
    }

    void TearDown() override
    {
        if (!lock_)
            return;
        try {
            pactl("set-default-sink velmora_null");
            pactl("set-default-source velmora_mic");
        } catch (...) {
        }
    }

    std::function<void()> counter()
    {
        return [this] {
            std::lock_guard guard(mutex_);
            ++changes_;
            changed_.notify_all();
        };
    }

    // Waits until `count` changes were reported; answers how many there were then.
    int waitFor(int count)
    {
        std::unique_lock guard(mutex_);
        changed_.wait_for(guard, 10s, [&] { return changes_ >= count; });
        return changes_;
    }

private:
    std::optional<testing::PulseTestLock> lock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
};

TEST_F(DefaultInputListenerTest, ReportsEachNewDefaultSourceOnceAndNoDefaultSinkChange)
{
    LoadedModule otherSource("module-null-source", "source_name=velmora_listener_mic");
    LoadedModule otherSink("module-null-sink", "sink_name=velmora_listener_sink");
    DefaultInputListener listener(std::make_shared<SharedPulseConnection>());
    ASSERT_EQ(listener.install(counter()), 0);

    pactl("set-default-source velmora_listener_mic");
    EXPECT_EQ(waitFor(1), 1);
    // The same default again, then the sink: server events both, neither a new default source.
    pactl("set-default-source velmora_listener_mic");
    pactl("set-default-sink velmora_listener_sink");
    pactl("set-default-source velmora_mic");
    // Events arrive in order, so had either of the first two counted, the third would make three.
    EXPECT_EQ(waitFor(2), 2);
}

TEST(DefaultInputListener, WithoutAServerTheInstallationAnswersThePulseError)
{
    DefaultInputListener listener(std::make_shared<SharedPulseConnection>(
        PulseConnectOptions{.server = "unix:/nonexistent/velmora/native", .timeout = 2000ms}));
    const int status = listener.install([] {});
    EXPECT_NE(status, 0);
    EXPECT_LT(status, PA_ERR_MAX);
}

}  // namespace
}  // namespace velmora::audio
