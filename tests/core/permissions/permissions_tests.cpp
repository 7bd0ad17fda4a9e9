#include "core/permissions/permissions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace velmora::core {
namespace {

std::optional<std::string> requestMicrophone(PermissionsCoordinating& coordinator)
{
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, coordinator.requestMicrophonePermission(), boost::asio::use_future);
    io.run();
    return answer.get();
}

TEST(SystemPermissionsCoordinator, DeniedOnlyWhenTheServerRefusedAccess)
{
    struct Case {
        const char* name;
        SystemPermissionsCoordinator::AuthorizationQuery query;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"authorized", [] { return audio::MicrophoneAuthorization::authorized; }, std::nullopt},
        {"refused for access", [] { return audio::MicrophoneAuthorization::denied; },
         microphonePermissionDeniedMessage()},
        {"no sound server bound", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SystemPermissionsCoordinator coordinator(c.query);
        EXPECT_EQ(requestMicrophone(coordinator), c.expected) << c.name;
    }
}

// Each text keeps the first sentence of its original: the rest leads through another platform's
// settings, which this desktop does not have.
TEST(PermissionTexts, NameNoSettingsOfAnotherPlatform)
{
    const std::pair<const std::string*, std::string_view> cases[] = {
        {&microphonePermissionDeniedMessage(), "麥克風權限已被拒絕。"},
        {&systemAudioPermissionDeniedMessage(), "系統音訊錄製權限已被拒絕。"},
        {&screenRecordingPermissionRequiredMessage(), "畫面翻譯需要螢幕錄製權限。"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(*text, expected);
        EXPECT_EQ(text->find("系統設定"), std::string::npos) << *text;
        EXPECT_EQ(text->find("隱私權與安全性"), std::string::npos) << *text;
    }
}

TEST(PermissionRecoveryAction, RawStringsAreExact)
{
    EXPECT_EQ(json::enumFromString<PermissionRecoveryAction>("openMicrophonePrivacySettings"),
              PermissionRecoveryAction::openMicrophonePrivacySettings);
    for (const char* other : {"OpenMicrophonePrivacySettings", "openMicrophonePrivacySettings ", "", "microphone"})
        EXPECT_FALSE(json::enumFromString<PermissionRecoveryAction>(other)) << other;
    EXPECT_EQ(allPermissionRecoveryActions.front(), PermissionRecoveryAction::openScreenAndSystemAudioPrivacySettings);
}

class ScriptedScreenPermission final : public ScreenRecordingPermissionChecking {
public:
    ScriptedScreenPermission(std::vector<bool> checks, bool request) : checks_(std::move(checks)), request_(request) { }
    bool hasScreenRecordingAccess() override
    {
        bool answer = checks_.at(checkCount);
        ++checkCount;
        return answer;
    }
    bool requestScreenRecordingAccess() override
    {
        ++requestCount;
        return request_;
    }
    int checkCount = 0;
    int requestCount = 0;

private:
    std::vector<bool> checks_;
    bool request_;
};

TEST(ScreenRecordingAccess, OnlyASecondPositiveCheckCountsAfterARequest)
{
    struct Case {
        const char* name;
        std::vector<bool> checks;
        bool request;
        bool expected;
        int requests;
    };
    const Case cases[] = {
        {"allowed at once", {true}, false, true, 0},
        {"refused in the request", {false}, false, false, 1},
        {"request says yes, check says no", {false, false}, true, false, 1},
        {"granted by the request", {false, true}, true, true, 1},
    };
    for (const auto& c : cases) {
        ScriptedScreenPermission permission(c.checks, c.request);
        EXPECT_EQ(ensureScreenRecordingAccess(permission), c.expected) << c.name;
        EXPECT_EQ(permission.requestCount, c.requests) << c.name;
    }
}

}  // namespace
}  // namespace velmora::core
