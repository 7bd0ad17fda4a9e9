// The parent side of recognition against a stand-in helper that sleeps, writes a given number of
// bytes, exits with a given status or lists what it was given.

#include "platform/image/png.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"
#include "screen/ocr/helper_process.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::screen {
namespace {

using platform::image::Image;

std::filesystem::path fakeHelper()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "screen_ocr_fake_helper";
}

std::ptrdiff_t threadCount() { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); }

Image whiteImage(int width, int height)
{
    return Image(width, height, std::vector<std::uint8_t>(4 * static_cast<std::size_t>(width) * height, 255));
}

class HelperProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("VELMORA_OCR_HELPER_DELAY_MS");
        ::setenv("VELMORA_FAKE_HELPER_STARTED_FILE", startedFile().c_str(), 1);
        ::setenv("VELMORA_FAKE_HELPER_PID_FILE", pidFile().c_str(), 1);
        lease = gate->makeLease([] { return true; });
    }

    void TearDown() override
    {
        gate->close();
        // A call's thread may still be letting go of the main context's executor just after its
        // waiter resumed: the context goes only once every call has.
        (void)main.runUntil([&] { return pool->outstanding() == 0; });
        for (const char* name : {"VELMORA_FAKE_HELPER_MODE", "VELMORA_FAKE_HELPER_STARTED_FILE",
                                 "VELMORA_FAKE_HELPER_PID_FILE", "VELMORA_OCR_HELPER_DELAY_MS"})
            ::unsetenv(name);
    }

    std::filesystem::path startedFile() const { return folder.path() / "started"; }
    // The hanging helper's process id, once it has written it; 0 before.
    pid_t helperPid() const
    {
        pid_t pid = 0;
        std::ifstream(pidFile()) >> pid;
        return pid;
    }
    std::filesystem::path pidFile() const { return folder.path() / "pid"; }
    bool helperStarted() const { return std::filesystem::exists(startedFile()); }

    HelperRecognitionRequest request(const std::string& mode, Image image = whiteImage(20, 10))
    {
        ::setenv("VELMORA_FAKE_HELPER_MODE", mode.c_str(), 1);
        HelperRecognitionRequest r;
        r.image = std::move(image);
        r.languages = {platform::text::LocaleLanguage("en"), platform::text::LocaleLanguage("zh-Hant-TW")};
        r.submissionLease = lease;
        r.executable = fakeHelper();
        r.blockingPool = pool;
        return r;
    }

    std::vector<RecognizedLine> recognize(HelperRecognitionRequest r)
    {
        return main.run(ScreenOCRSubprocess::recognize(main.executor(), clock, std::move(r)));
    }

    // The code a recognition fails with; nothing when it succeeds.
    std::optional<TextRecognitionErrorCode> failure(HelperRecognitionRequest r)
    {
        try {
            recognize(std::move(r));
        } catch (const TextRecognitionError& error) {
            return error.code();
        }
        return std::nullopt;
    }

    TempDir folder;
    runtime::TestMainThread main;
    std::shared_ptr<runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
    std::shared_ptr<runtime::BlockingPool> pool = std::make_shared<runtime::BlockingPool>(2);
    std::shared_ptr<providers::ScreenRunAdmissionGate> gate =
        providers::ScreenRunAdmissionGate::make(platform::randomUuid());
    std::shared_ptr<providers::DataPlaneSubmissionLease> lease;
};

TEST_F(HelperProcessTest, TheHelperGetsThePngAndItsArgumentVector)
{
    const Image image = whiteImage(20, 10);
    const auto lines = recognize(request("echo", image));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text,
              std::to_string(platform::image::encodePNG(image).size()) +
                  " --screen-ocr-helper 134217728 16777216 67108864 -- en zh-TW");
    EXPECT_EQ(lines[0].boundingBox, (Rect{5, 2.5, 10, 2.5}));  // x 0.25, y 0.5 upwards, 0.5 × 0.25 of 20 × 10
    EXPECT_EQ(lines[0].confidence, 0.5f);
}

TEST_F(HelperProcessTest, TheHelperInheritsNoDescriptorBeyondTheStandardThree)
{
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as another thread might open one
    const auto lines = recognize(request("fds"));
    ::close(leaked);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "0 1 2");
}

TEST_F(HelperProcessTest, TheDelayVariableReachesTheHelperOnlyWhenAsked)
{
    ::setenv("VELMORA_OCR_HELPER_DELAY_MS", "250", 1);
    EXPECT_EQ(recognize(request("environment"))[0].text, "absent");
    auto delayed = request("environment");
    delayed.helperDelayMilliseconds = 5;
    EXPECT_EQ(recognize(std::move(delayed))[0].text, "5");
}

TEST_F(HelperProcessTest, OutputUpToTheLimitIsReadAndOneByteMoreFails)
{
    auto exact = request("output:1000");
    exact.maximumOutputBytes = 1000;
    EXPECT_TRUE(recognize(std::move(exact)).empty());
    auto over = request("output:1001");
    over.maximumOutputBytes = 1000;
    EXPECT_EQ(failure(std::move(over)), TextRecognitionErrorCode::recognitionFailed);
}

TEST_F(HelperProcessTest, SuccessNeedsStatusZeroAndOneArray)
{
    EXPECT_TRUE(recognize(request("raw:[]")).empty());
    EXPECT_EQ(failure(request("raw:")), TextRecognitionErrorCode::recognitionFailed) << "status 0, nothing written";
    EXPECT_EQ(failure(request("exit:70")), TextRecognitionErrorCode::recognitionFailed);
    EXPECT_EQ(failure(request("exit:1")), TextRecognitionErrorCode::recognitionFailed);
}

TEST_F(HelperProcessTest, LimitsAreCheckedBeforeAnyProcessStarts)
{
    auto atPixelLimit = request("raw:[]", whiteImage(10, 10));
    atPixelLimit.maximumPixels = 100;
    EXPECT_NO_THROW(recognize(std::move(atPixelLimit)));
    std::filesystem::remove(startedFile());

    auto overPixelLimit = request("raw:[]", whiteImage(11, 10));
    overPixelLimit.maximumPixels = 100;
    EXPECT_EQ(failure(std::move(overPixelLimit)), TextRecognitionErrorCode::recognitionFailed);
    const auto pngSize = static_cast<std::int64_t>(platform::image::encodePNG(whiteImage(20, 10)).size());
    auto overInputLimit = request("raw:[]");
    overInputLimit.maximumInputBytes = pngSize - 1;
    EXPECT_EQ(failure(std::move(overInputLimit)), TextRecognitionErrorCode::recognitionFailed);
    auto empty = request("raw:[]", Image());
    EXPECT_EQ(failure(std::move(empty)), TextRecognitionErrorCode::recognitionFailed);
    auto relative = request("raw:[]");
    relative.executable = "screen_ocr_fake_helper";
    EXPECT_EQ(failure(std::move(relative)), TextRecognitionErrorCode::recognitionFailed) << "never found by name";
    EXPECT_FALSE(helperStarted());

    auto atInputLimit = request("raw:[]");
    atInputLimit.maximumInputBytes = pngSize;
    EXPECT_NO_THROW(recognize(std::move(atInputLimit)));
}

TEST_F(HelperProcessTest, AClosedGateOrACancelledLeaseLaunchesNothing)
{
    lease->cancel();
    EXPECT_THROW(recognize(request("raw:[]")), runtime::CancellationError);
    lease = gate->makeLease([] { return true; });
    gate->close();
    EXPECT_THROW(recognize(request("raw:[]")), runtime::CancellationError);
    EXPECT_FALSE(helperStarted());
}

TEST_F(HelperProcessTest, ADeadlineEndsTheCallAsTimedOutOnceTheHelperIsReaped)
{
    auto hanging = request("hang");
    hanging.deadlineSeconds = 0.3;
    EXPECT_EQ(failure(std::move(hanging)), TextRecognitionErrorCode::timedOut);
    // On a very busy machine the helper may be killed before it wrote its id.
    if (const pid_t pid = helperPid(); pid > 0) {
        EXPECT_EQ(::kill(pid, 0), -1) << "the helper is dead and reaped";
    }
}

TEST_F(HelperProcessTest, CancellingTheLeaseOrTheCallerKillsTheHelper)
{
    for (const bool throughLease : {true, false}) {
        std::filesystem::remove(pidFile());
        lease = gate->makeLease([] { return true; });
        bool launched = false;
        auto hanging = request("hang");
        hanging.onLaunched = [&] { launched = true; };
        auto call = runtime::Task<std::vector<RecognizedLine>>::spawn(
            main.executor(), [this, r = std::move(hanging)]() mutable {
                return ScreenOCRSubprocess::recognize(main.executor(), clock, std::move(r));
            });
        ASSERT_TRUE(main.runUntil([&] { return launched && helperPid() > 0; }));
        if (throughLease)
            lease->cancel();
        else
            call.cancel();
        EXPECT_THROW(main.run(call.value()), runtime::CancellationError) << (throughLease ? "lease" : "caller");
        EXPECT_EQ(::kill(helperPid(), 0), -1) << "the helper is gone";
    }
}

TEST_F(HelperProcessTest, ARoundStartsNoThreadBeyondTheProcessWatcher)
{
    EXPECT_TRUE(recognize(request("raw:[]")).empty());  // whatever a first call sets up for good
    const auto before = threadCount();
    bool launched = false;
    auto hanging = request("hang");
    hanging.onLaunched = [&] { launched = true; };
    auto call =
        runtime::Task<std::vector<RecognizedLine>>::spawn(main.executor(), [this, r = std::move(hanging)]() mutable {
            return ScreenOCRSubprocess::recognize(main.executor(), clock, std::move(r));
        });
    ASSERT_TRUE(main.runUntil([&] { return launched && helperPid() > 0; }));
    const auto during = threadCount();
    lease->cancel();
    EXPECT_THROW(main.run(call.value()), runtime::CancellationError);
    EXPECT_LE(during, before + 1) << "only the process's own watcher; the pipes are served by long-lived threads";
}

TEST_F(HelperProcessTest, ABoxSendsSigkillAtMostOnce)
{
    ::setenv("VELMORA_FAKE_HELPER_MODE", "hang", 1);
    auto box = HelperProcessBox::make({fakeHelper(), {}, 0, 1000, 1000, 1000});
    box->launch({});
    EXPECT_EQ(box->lifecycle(), HelperProcessBox::Lifecycle::running);
    EXPECT_THROW(box->launch({}), runtime::CancellationError) << "one launch per box";
    box->cancel();
    box->cancel();
    EXPECT_EQ(main.run(box->waitForExit()), 128 + SIGKILL) << "cancel() does not wait; its end is awaited";
    EXPECT_EQ(box->lifecycle(), HelperProcessBox::Lifecycle::terminated);
    EXPECT_EQ(box->killSignalsSent(), 1u);

    auto neverLaunched = HelperProcessBox::make({fakeHelper(), {}, 0, 1000, 1000, 1000});
    neverLaunched->cancel();
    EXPECT_THROW(neverLaunched->launch({}), runtime::CancellationError);
    EXPECT_EQ(neverLaunched->lifecycle(), HelperProcessBox::Lifecycle::ready);
}

}  // namespace
}  // namespace velmora::screen
