#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "apertium_fixture.hpp"
#include "platform/translation/translation_error.hpp"
#include "platform/translation/translation_session.hpp"
#include "test_support/temp_dir.hpp"

namespace velmora::platform::translation {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ApertiumDataFixture;
using testing::childProcessCount;
using testing::childProcessIds;

std::vector<TranslationRequest> requestsFor(const std::vector<std::string>& texts)
{
    std::vector<TranslationRequest> requests;
    for (std::size_t i = 0; i < texts.size(); ++i)
        requests.push_back({texts[i], std::to_string(i)});
    return requests;
}

bool isAborted(const boost::system::system_error& error) { return error.code() == asio::error::operation_aborted; }

TEST(TranslationSessionEnglishSpanish, aBatchComesBackInItsOwnOrder)
{
    const LanguageAvailability availability;
    TranslationSession session(availability, "en", "es");
    asio::io_context context;
    auto future = asio::co_spawn(
        context, session.translations(requestsFor({"The house is big.", "I have a red car.", "Where is the dog?"})),
        asio::use_future);
    context.run();
    const auto responses = future.get();
    ASSERT_EQ(responses.size(), 3u);
    const char* expected[] = {"casa", "coche", "perro"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(responses[i].targetText.find(expected[i]), std::string::npos) << responses[i].targetText;
        EXPECT_EQ(responses[i].clientIdentifier, std::to_string(i));
    }
    EXPECT_EQ(responses[1].sourceText, "I have a red car.");
    EXPECT_EQ(session.modeName(), "eng-spa");
}

TEST(TranslationSessionEnglishSpanish, aLongBatchAndLaterBatchesStayInStep)
{
    const LanguageAvailability availability;
    TranslationSession session(availability, "en", "es");
    const std::pair<std::string, std::string> sentences[] = {
        {"The house is big.", "casa"},
        {"The dog sleeps.", "perro"},
        {"I have a red car.", "coche"},
        {"The cat eats fish.", "gato"},
    };
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> texts;
        for (int i = 0; i < 60; ++i)
            texts.push_back(sentences[(i + round) % 4].first);
        const auto responses = session.translationsBlocking(requestsFor(texts));
        ASSERT_EQ(responses.size(), texts.size());
        for (int i = 0; i < 60; ++i) {
            const auto& word = sentences[(i + round) % 4].second;
            EXPECT_NE(responses[i].targetText.find(word), std::string::npos) << i << ": " << responses[i].targetText;
        }
    }
}

// A sentence's last word and its punctuation need the blank that ends every block: without it the
// full stop is lost and "walk outside" comes out as "paseo fuera de".
TEST(TranslationSessionEnglishSpanish, theEndOfASentenceIsTranslatedLikeApertiumsOwnDeformatterWould)
{
    const LanguageAvailability availability;
    TranslationSession session(availability, "en", "es");
    const auto responses = session.translationsBlocking(requestsFor({"I want to walk outside.", "Where is the dog?"}));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].targetText, "Quiero andar exterior.");
    EXPECT_EQ(responses[1].targetText.back(), '?') << responses[1].targetText;
}

TEST(TranslationSessionEnglishSpanish, aNulInsideATextNeverSplitsTheBatch)
{
    const LanguageAvailability availability;
    TranslationSession session(availability, "en", "es");
    const auto text = "The house\0 is big."s;
    const auto responses = session.translationsBlocking(requestsFor({text, "Where is the dog?"}));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].sourceText, text);
    EXPECT_NE(responses[0].targetText.find("casa"), std::string::npos) << responses[0].targetText;
    EXPECT_EQ(responses[0].targetText.find('\0'), std::string::npos);
    EXPECT_NE(responses[1].targetText.find("perro"), std::string::npos) << responses[1].targetText;
    const auto next = session.translationsBlocking(requestsFor({"I have a red car."}));
    EXPECT_NE(next[0].targetText.find("coche"), std::string::npos) << next[0].targetText;
}

TEST(TranslationSessionEnglishSpanish, destroyingTheSessionEndsAndReapsItsProcesses)
{
    ASSERT_EQ(childProcessCount(), 0);
    {
        const LanguageAvailability availability;
        TranslationSession session(availability, "en", "es");
        session.translationsBlocking(requestsFor({"Hello."}));
        EXPECT_GT(childProcessCount(), 0);
    }
    EXPECT_EQ(childProcessCount(), 0);
}

// The "Max core file size" line of /proc/PID/limits: soft and hard limit as the kernel prints them.
std::string coreLimits(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max core file size")) {
            std::istringstream words(line.substr(std::string_view("Max core file size").size()));
            std::string soft;
            std::string hard;
            words >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "<no limits of " + std::to_string(pid) + ">";
}

// As `ulimit -c unlimited` (up to the hard limit) in a shell working in `folder`, where a core
// pattern of this machine that names no folder puts a crashed process's core; undone at the end.
class KeepingCores {
public:
    explicit KeepingCores(const std::filesystem::path& folder) : previousFolder_(std::filesystem::current_path())
    {
        ::getrlimit(RLIMIT_CORE, &previous_);
        rlimit raised = previous_;
        raised.rlim_cur = raised.rlim_max;
        ::setrlimit(RLIMIT_CORE, &raised);
        std::filesystem::current_path(folder);
    }
    ~KeepingCores()
    {
        std::filesystem::current_path(previousFolder_);
        ::setrlimit(RLIMIT_CORE, &previous_);
    }
    KeepingCores(const KeepingCores&) = delete;
    KeepingCores& operator=(const KeepingCores&) = delete;

private:
    std::filesystem::path previousFolder_;
    rlimit previous_{};
};

std::vector<std::string> namesIn(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Apertium's programs are handed the captured text; one that crashes while the person keeps cores
// (a raised `ulimit -c`) must leave none holding it. Each stage starts with a core limit of 0, soft
// and hard, while this process keeps its own; SIGSEGV to every stage then writes no core where a
// shell killed the same way writes one.
TEST(TranslationSessionEnglishSpanish, noStageLeavesACoreOfTheTextItWasHanded)
{
    TempDir cores;
    const KeepingCores keeping(cores.path());
    rlimit ours{};
    ::getrlimit(RLIMIT_CORE, &ours);

    const LanguageAvailability availability;
    std::optional<TranslationSession> session(std::in_place, availability, "en", "es");
    const auto responses = session->translationsBlocking(requestsFor({"The house is big."}));
    ASSERT_NE(responses.at(0).targetText.find("casa"), std::string::npos) << responses[0].targetText;
    const auto stages = childProcessIds();
    ASSERT_GE(stages.size(), 3u) << "the eng-spa pipeline has more stages";
    for (const pid_t stage : stages)
        EXPECT_EQ(coreLimits(stage), "0 0") << "stage " << stage;
    rlimit after{};
    ::getrlimit(RLIMIT_CORE, &after);
    EXPECT_EQ(after.rlim_cur, ours.rlim_cur) << "this process's own limit changed";
    EXPECT_EQ(after.rlim_max, ours.rlim_max);

    // The session reaps every stage as soon as one ends, and a process id may then name another
    // process: each stage is watched by a descriptor taken while all run, and all get their SIGSEGV
    // in one call, to the process group the pipeline runs in.
    const pid_t group = ::getpgid(stages.front());
    std::vector<int> pidfds;
    for (const pid_t stage : stages) {
        EXPECT_EQ(::getpgid(stage), group) << "stage " << stage;
        pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, stage, 0)));
    }
    ASSERT_NE(group, ::getpgrp());
    ASSERT_EQ(::kill(-group, SIGSEGV), 0);
    for (const int pidfd : pidfds) {
        pollfd ended{pidfd, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 60'000), 1);
        ::close(pidfd);
    }
    session.reset();
    EXPECT_EQ(childProcessCount(), 0);
    EXPECT_EQ(namesIn(cores.path()), std::vector<std::string>{});

    // The control: a process that keeps the limit it inherited leaves a core here.
    const pid_t control = ::fork();
    if (control == 0) {
        ::execl("/bin/sh", "sh", "-c", "kill -SEGV $$", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(control, &status, 0), control);
    if (!WCOREDUMP(status) || namesIn(cores.path()).empty())
        GTEST_SKIP() << "this machine keeps no core of a crashed process in its working folder: the stages' limits "
                        "were checked, their cores could not be";
}

TEST(TranslationSessionOpening, refusesPairsThatAreNotInstalled)
{
    ApertiumDataFixture data;
    const auto availability = data.availability();
    const std::pair<std::string_view, TranslationErrorCode> cases[] = {
        {"ca", TranslationErrorCode::pairNotInstalled},
        {"zh-Hant", TranslationErrorCode::pairUnsupported},
    };
    for (const auto& [target, code] : cases) {
        try {
            TranslationSession session(availability, "en", target);
            ADD_FAILURE() << target;
        } catch (const TranslationError& error) {
            EXPECT_EQ(error.code(), code) << target;
        }
    }
}

// Pipelines of ordinary tools under a table mode name: they echo, never answer or die.
class TranslationSessionWithStandIn : public ::testing::Test {
protected:
    TranslationSession open(std::string_view pipeline, std::chrono::milliseconds replyTimeout = 10s)
    {
        data.addMode("eng-spa", pipeline);
        TranslationSessionOptions options;
        options.replyTimeout = replyTimeout;
        return TranslationSession(data.availability(), "en", "es", options);
    }

    static void expectFailedFor(TranslationSession& session, TranslationErrorCode code)
    {
        try {
            session.translationsBlocking(requestsFor({"again"}));
            ADD_FAILURE() << "a failed session answered";
        } catch (const TranslationError& error) {
            EXPECT_EQ(error.code(), code);
        }
        EXPECT_TRUE(session.hasFailed());
        EXPECT_EQ(childProcessCount(), 0);
    }

    ApertiumDataFixture data;
};

TEST_F(TranslationSessionWithStandIn, reservedCharactersAndWhitespaceSurviveThePipeline)
{
    auto session = open("sed -u -e 's/^//'");
    const std::vector<std::string> texts{
        "a [b] ^c$ /d @e <f> {g} \\h #i *j", "line one\nline two\tand a tab", "繁體中文的字幕", "   ", "  padded  ",
    };
    const auto responses = session.translationsBlocking(requestsFor(texts));
    ASSERT_EQ(responses.size(), texts.size());
    EXPECT_EQ(responses[0].targetText, texts[0]);
    EXPECT_EQ(responses[1].targetText, texts[1]);
    EXPECT_EQ(responses[2].targetText, texts[2]);
    EXPECT_EQ(responses[3].targetText, "");
    EXPECT_EQ(responses[4].targetText, "padded");
}

TEST_F(TranslationSessionWithStandIn, aBatchLargerThanThePipeBuffersDoesNotDeadlock)
{
    auto session = open("sed -u -e 's/^//'");
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back(std::to_string(i) + " " + std::string(5000, 'a' + i % 26));
    const auto responses = session.translationsBlocking(requestsFor(texts));
    ASSERT_EQ(responses.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(responses[i].targetText, texts[i]) << i;
}

TEST_F(TranslationSessionWithStandIn, cancelFromAnotherThreadFailsTheWaitingCall)
{
    testing::ArrivalSignal arrival(data.directory());
    auto session = open("sed -u -n -e 'w " + arrival.path().string() + "'");  // reads everything, answers nothing
    std::thread canceller([&] {
        EXPECT_TRUE(arrival.waitForInput());  // the call is waiting for its answer
        session.cancel();
    });
    try {
        session.translationsBlocking(requestsFor({"hello"}));
        ADD_FAILURE() << "the call returned";
    } catch (const boost::system::system_error& error) {
        EXPECT_TRUE(isAborted(error)) << error.what();
    }
    canceller.join();
    expectFailedFor(session, TranslationErrorCode::sessionFailed);
}

TEST_F(TranslationSessionWithStandIn, cancellingTheAwaitingCoroutineCancelsTheCall)
{
    testing::ArrivalSignal arrival(data.directory());
    auto session = open("sed -u -n -e 'w " + arrival.path().string() + "'");
    asio::io_context context;
    asio::cancellation_signal signal;
    auto future = asio::co_spawn(context, session.translate("hello"),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Once the request has reached the pipeline, the coroutine is cancelled on its own context.
    std::thread canceller([&] {
        EXPECT_TRUE(arrival.waitForInput());
        asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
    });
    context.run();
    canceller.join();
    try {
        future.get();
        ADD_FAILURE() << "the call returned";
    } catch (const boost::system::system_error& error) {
        EXPECT_TRUE(isAborted(error)) << error.what();
    }
    expectFailedFor(session, TranslationErrorCode::sessionFailed);
}

TEST_F(TranslationSessionWithStandIn, aCallAwaitedAfterItsSessionIsGoneFails)
{
    asio::io_context context;
    std::optional<asio::awaitable<TranslationResponse>> pending;
    {
        auto session = open("sed -u -e 's/^//'");
        pending.emplace(session.translate("hello"));
    }
    auto future = asio::co_spawn(context, std::move(*pending), asio::use_future);
    context.run();
    try {
        future.get();
        ADD_FAILURE() << "the call returned";
    } catch (const TranslationError& error) {
        EXPECT_EQ(error.code(), TranslationErrorCode::sessionFailed);
    }
    EXPECT_EQ(childProcessCount(), 0);
}

TEST_F(TranslationSessionWithStandIn, aSilentPipelineFailsAtTheReplyDeadline)
{
    auto session = open("sed -u -n d", 300ms);
    try {
        session.translationsBlocking(requestsFor({"hello"}));
        ADD_FAILURE() << "the call returned";
    } catch (const TranslationError& error) {
        EXPECT_EQ(error.code(), TranslationErrorCode::timedOut);
    }
    expectFailedFor(session, TranslationErrorCode::sessionFailed);
}

TEST_F(TranslationSessionWithStandIn, aPipelineThatDiesMidCallReportsFailure)
{
    auto session = open("head -c 4");  // passes four bytes on, then exits
    try {
        session.translationsBlocking(requestsFor({"hello world"}));
        ADD_FAILURE() << "the call returned";
    } catch (const TranslationError& error) {
        EXPECT_EQ(error.code(), TranslationErrorCode::processExited);
    }
    expectFailedFor(session, TranslationErrorCode::sessionFailed);
}

TEST_F(TranslationSessionWithStandIn, aModeNeedingAShellIsNeverRun)
{
    const auto marker = data.directory() / "ran";
    auto session = open("sed -u p; touch '" + marker.string() + "'");
    try {
        session.translationsBlocking(requestsFor({"hello"}));
        ADD_FAILURE() << "the call returned";
    } catch (const TranslationError& error) {
        EXPECT_EQ(error.code(), TranslationErrorCode::startFailed);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    expectFailedFor(session, TranslationErrorCode::sessionFailed);
}

}  // namespace
}  // namespace velmora::platform::translation
