// The rows, statuses and texts the picker model derives from its fields.

#include "state/source_picker/source_picker_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace velmora::state::testing {
namespace picker_rows {

using capture::AudioSourceMode;
using capture::AudioSourceSelection;
using capture::CatalogFreshness;
using capture::MicrophoneSourceReference;
using capture::SourceAvailability;
using capture::SourceControlOperationKind;
using capture::SourceSwitchState;
using capture::TransportKind;
using core::PermissionRecoveryAction;

AudioSourceSelection app(std::string bundle, std::optional<std::string> name = {})
{
    return AudioSourceSelection::application({std::move(bundle), std::move(name)});
}

AudioSourceSelection mic(std::string uid, std::optional<std::string> name = {})
{
    return AudioSourceSelection::microphone(MicrophoneSourceReference::device(std::move(uid), std::move(name)));
}

AudioSourceSelection defaultMic()
{
    return AudioSourceSelection::microphone(MicrophoneSourceReference::systemDefault());
}

capture::LogicalApplicationCandidate appCandidate(std::string bundle, std::string name,
                                                  std::optional<std::string> disambiguation = {},
                                                  SourceAvailability availability = SourceAvailability::available())
{
    capture::LogicalApplicationCandidate candidate;
    candidate.reference = {bundle, name};
    candidate.displayName = std::move(name);
    candidate.disambiguationText = std::move(disambiguation);
    candidate.availability = availability;
    return candidate;
}

capture::MicrophoneCandidate micCandidate(std::string uid, std::string name, std::optional<std::string> manufacturer,
                                          TransportKind transport,
                                          SourceAvailability availability = SourceAvailability::available())
{
    capture::MicrophoneCandidate candidate;
    candidate.reference = MicrophoneSourceReference::device(uid, name);
    candidate.displayName = std::move(name);
    candidate.manufacturer = std::move(manufacturer);
    candidate.transportKind = transport;
    candidate.availability = availability;
    return candidate;
}

// Two players of the same name (one with a text of its own), a unique editor; two headsets of the
// same name, one without a manufacturer, and a built-in microphone that the default resolves to.
capture::SourceCatalogSnapshot catalog()
{
    capture::SourceCatalogSnapshot snapshot;
    snapshot.generation = 1;
    snapshot.applications = {appCandidate("org.one.Player", "Player"),
                             appCandidate("org.two.Player", "Player", "Flatpak"),
                             appCandidate("org.example.Editor", "Editor", "Beta")};
    snapshot.microphones = {micCandidate("usb-1", "Headset", "Acme", TransportKind::usb),
                            micCandidate("usb-2", "Headset", std::nullopt, TransportKind::usb),
                            micCandidate("builtin", "Built-in", "Intel", TransportKind::builtIn)};
    snapshot.systemDefaultMicrophone = {MicrophoneSourceReference::device("builtin"), "Built-in",
                                        SourceAvailability::available()};
    snapshot.applicationPermission = SourceAvailability::available();
    snapshot.microphonePermission = SourceAvailability::available();
    return snapshot;
}

std::vector<std::string> texts(const std::vector<SourceCandidateRow>& rows,
                               std::function<std::string(const SourceCandidateRow&)> pick)
{
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(pick(row));
    return out;
}

TEST(SourcePickerRowsTest, FreshModelShowsNothingChosen)
{
    AudioSourceSelectionViewModel model;
    EXPECT_EQ(model.summaryText(), "所有系統音訊");
    EXPECT_EQ(model.activeSummaryText(), "尚未開始字幕");
    EXPECT_EQ(model.summaryAccessibilityValue(), "下次擷取：所有系統音訊");
    EXPECT_FALSE(model.switchStatus());
    EXPECT_TRUE(model.applicationRows().empty());
    EXPECT_TRUE(model.microphoneRows().empty());
    EXPECT_EQ(model.selectionStatus(), (SourceStatusPresentation{"請選擇要擷取的來源", "questionmark.circle"}));
    EXPECT_FALSE(model.recoveryAction());
    EXPECT_FALSE(model.freshnessStatus());
    EXPECT_FALSE(model.rememberedUnavailableText());
}

TEST(SourcePickerRowsTest, DuplicateNamesAreToldApartAndTheDefaultRowComesFirst)
{
    AudioSourceSelectionViewModel model;
    model.setCatalogSnapshot(catalog());
    model.setDraftSelection(mic("usb-2"));

    const auto apps = model.applicationRows();
    EXPECT_EQ(texts(apps, [](const auto& r) { return r.id; }),
              (std::vector<std::string>{"application.org.one.Player", "application.org.two.Player",
                                        "application.org.example.Editor"}));
    // A duplicate without a text of its own gets its bundle identifier; the others keep theirs.
    EXPECT_EQ(texts(apps, [](const auto& r) { return r.disambiguationText.value_or("-"); }),
              (std::vector<std::string>{"org.one.Player", "Flatpak", "Beta"}));

    const auto mics = model.microphoneRows();
    EXPECT_EQ(texts(mics, [](const auto& r) { return r.id; }),
              (std::vector<std::string>{"microphone.systemDefault", "microphone.usb-1", "microphone.usb-2",
                                        "microphone.builtin"}));
    EXPECT_EQ(mics[0].displayName, "系統預設麥克風 — Built-in");
    // The default row's name is not part of the duplicate set, even though it names "Built-in".
    EXPECT_EQ(texts(mics, [](const auto& r) { return r.disambiguationText.value_or("-"); }),
              (std::vector<std::string>{"-", "Acme · usb", "usb", "-"}));
    EXPECT_EQ(texts(mics, [](const auto& r) { return r.accessibilityValue; }),
              (std::vector<std::string>{"可用", "可用", "已選取，可用", "可用"}));
    EXPECT_EQ(mics[2].accessibilityHint, "選擇後仍需按「開始字幕」");
    EXPECT_EQ(mics[2].accessibilityIdentifier, "audioSource.microphoneRow");
    EXPECT_EQ(apps[0].accessibilityIdentifier, "audioSource.applicationRow");

    auto nothing = catalog();
    nothing.microphones.clear();
    nothing.systemDefaultMicrophone = {std::nullopt, std::nullopt, SourceAvailability::unavailable(std::nullopt)};
    model.setCatalogSnapshot(nothing);
    model.setSelectedMode(AudioSourceMode::microphone);
    ASSERT_EQ(model.microphoneRows().size(), 1u);
    EXPECT_EQ(model.microphoneRows()[0].displayName, "系統預設麥克風（目前沒有可用的輸入裝置）");
    EXPECT_EQ(model.emptyListText(), "目前沒有可用的輸入裝置。");
}

// A missing permission stands for every row of its kind and asks for the privacy settings; the
// list then shows no empty-list notice even when it has no rows.
TEST(SourcePickerRowsTest, MissingPermissionOverridesEveryRow)
{
    struct Case {
        const char* name;
        bool applicationDenied;
        AudioSourceMode mode;
        bool emptyApplications;
        std::vector<std::string> applicationStatus, microphoneStatus;
        std::optional<PermissionRecoveryAction> action;
        std::string selectionStatus;
    };
    const std::vector<std::string> allowed3{"可用", "可用", "可用"};
    const std::vector<std::string> allowed4{"可用", "可用", "可用", "可用"};
    const std::vector<std::string> appDenied(3, "需要系統音訊權限");
    const std::vector<std::string> micDenied(4, "需要麥克風權限");
    const Case cases[] = {
        {"application mode", true, AudioSourceMode::application, false, appDenied, allowed4,
         PermissionRecoveryAction::openScreenAndSystemAudioPrivacySettings, "需要系統音訊權限"},
        {"all system audio", true, AudioSourceMode::allSystemAudio, false, appDenied, allowed4,
         PermissionRecoveryAction::openScreenAndSystemAudioPrivacySettings, "需要系統音訊權限"},
        {"application mode, empty list",
         true,
         AudioSourceMode::application,
         true,
         {},
         allowed4,
         PermissionRecoveryAction::openScreenAndSystemAudioPrivacySettings,
         "需要系統音訊權限"},
        {"microphone mode", false, AudioSourceMode::microphone, false, allowed3, micDenied,
         PermissionRecoveryAction::openMicrophonePrivacySettings, "需要麥克風權限"},
        // The microphone permission does not govern the application mode.
        {"microphone denied, application mode", false, AudioSourceMode::application, false, allowed3, micDenied,
         std::nullopt, "可用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = catalog();
        if (c.applicationDenied)
            snapshot.applicationPermission = SourceAvailability::permissionRequired();
        else
            snapshot.microphonePermission = SourceAvailability::permissionRequired();
        if (c.emptyApplications)
            snapshot.applications.clear();
        AudioSourceSelectionViewModel model;
        model.setCatalogSnapshot(snapshot);
        model.setSelectedMode(c.mode);
        model.setDraftSelection(c.mode == AudioSourceMode::application      ? app("org.example.Editor")
                                    : c.mode == AudioSourceMode::microphone ? defaultMic()
                                                                            : AudioSourceSelection::allSystemAudio());
        EXPECT_EQ(texts(model.applicationRows(), [](const auto& r) { return r.status.text; }), c.applicationStatus);
        EXPECT_EQ(texts(model.microphoneRows(), [](const auto& r) { return r.status.text; }), c.microphoneStatus);
        for (const auto& row : c.applicationDenied ? model.applicationRows() : model.microphoneRows()) {
            EXPECT_FALSE(row.isSelectable);
            EXPECT_EQ(row.status.symbolName, "lock.circle");
            // The hint would name another platform's settings pane.
            EXPECT_FALSE(row.accessibilityHint);
        }
        EXPECT_EQ(model.recoveryAction(), c.action);
        EXPECT_EQ(model.selectionStatus().text, c.selectionStatus);
        if (c.action) {
            EXPECT_FALSE(model.emptyListText());
        }
    }
}

TEST(SourcePickerRowsTest, SummaryTextsFollowTheActivePendingAndDraftSources)
{
    struct Case {
        const char* name;
        AudioSourceSelection draft;
        AudioSourceMode mode;
        bool withCatalog;
        std::optional<ActiveSourceSummary> active, pending;
        std::string summary, accessibility;
    };
    const ActiveSourceSummary playing{app("org.one.Player"), "Player", std::nullopt};
    const ActiveSourceSummary following{defaultMic(), "系統預設麥克風", "USB Mic"};
    const Case cases[] = {
        {"application mode without a choice",
         AudioSourceSelection::allSystemAudio(),
         AudioSourceMode::application,
         true,
         {},
         {},
         "指定 App（尚未選擇）",
         "下次擷取：指定 App（尚未選擇）"},
        {"microphone mode without a choice",
         AudioSourceSelection::allSystemAudio(),
         AudioSourceMode::microphone,
         true,
         {},
         {},
         "麥克風（尚未選擇）",
         "下次擷取：麥克風（尚未選擇）"},
        {"application named by the catalog",
         app("org.example.Editor", "Old"),
         AudioSourceMode::application,
         true,
         {},
         {},
         "Editor",
         "下次擷取：Editor"},
        {"application without catalog",
         app("x.y", "Snap"),
         AudioSourceMode::application,
         false,
         {},
         {},
         "Snap",
         "下次擷取：Snap"},
        {"application without any name",
         app("x.y"),
         AudioSourceMode::application,
         true,
         {},
         {},
         "指定 App",
         "下次擷取：指定 App"},
        {"default microphone without catalog",
         defaultMic(),
         AudioSourceMode::microphone,
         false,
         {},
         {},
         "系統預設麥克風",
         "下次擷取：系統預設麥克風"},
        {"default microphone",
         defaultMic(),
         AudioSourceMode::microphone,
         true,
         {},
         {},
         "系統預設麥克風 — Built-in",
         "下次擷取：系統預設麥克風 — Built-in"},
        {"active with a pending switch", app("org.example.Editor"), AudioSourceMode::application, true, playing,
         following, "Player", "目前擷取：Player。待切換至：系統預設麥克風 — USB Mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSourceSelectionViewModel model;
        if (c.withCatalog)
            model.setCatalogSnapshot(catalog());
        model.setDraftSelection(c.draft);
        model.setSelectedMode(c.mode);
        model.setActiveSummary(c.active);
        model.setPendingSummary(c.pending);
        EXPECT_EQ(model.summaryText(), c.summary);
        EXPECT_EQ(model.summaryAccessibilityValue(), c.accessibility);
    }

    AudioSourceSelectionViewModel model;
    model.setPendingSummary(following);
    EXPECT_EQ(model.pendingSummaryText(), "待切換來源：系統預設麥克風 — USB Mic。目前仍在擷取：尚未開始字幕");
}

TEST(SourcePickerRowsTest, PendingSwitchIsConfirmableOnlyToAnotherUsableSource)
{
    struct Case {
        const char* name;
        AudioSourceSelection draft;
        AudioSourceMode mode;
        std::optional<ActiveSourceSummary> active;
        bool applicationDenied;
        bool confirmable;
    };
    const ActiveSourceSummary editor{app("org.example.Editor", "Renamed"), "Editor", std::nullopt};
    const ActiveSourceSummary headset{mic("usb-1"), "Headset", std::nullopt};
    const Case cases[] = {
        {"another application", app("org.example.Editor"), AudioSourceMode::application, headset, false, true},
        {"nothing active yet", app("org.example.Editor"), AudioSourceMode::application, std::nullopt, false, true},
        // The same bundle identifier under another name snapshot is the same source.
        {"the active source", app("org.example.Editor"), AudioSourceMode::application, editor, false, false},
        {"the permission is missing", app("org.example.Editor"), AudioSourceMode::application, headset, true, false},
        {"all system audio without permission", AudioSourceSelection::allSystemAudio(), AudioSourceMode::allSystemAudio,
         headset, true, false},
        {"a device the catalog does not list", mic("gone"), AudioSourceMode::microphone, headset, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = catalog();
        if (c.applicationDenied)
            snapshot.applicationPermission = SourceAvailability::permissionRequired();
        AudioSourceSelectionViewModel model;
        model.setCatalogSnapshot(snapshot);
        model.setDraftSelection(c.draft);
        model.setSelectedMode(c.mode);
        model.setActiveSummary(c.active);
        model.setPendingSummary(ActiveSourceSummary{c.draft, "Chosen", std::nullopt});
        EXPECT_EQ(model.canConfirmPendingSwitch(), c.confirmable);
    }
    // With all system audio and a catalog, the draft itself is available whatever the permission.
    auto denied = catalog();
    denied.applicationPermission = SourceAvailability::permissionRequired();
    AudioSourceSelectionViewModel model;
    model.setCatalogSnapshot(denied);
    EXPECT_EQ(model.draftAvailability(), SourceAvailability::available());
}

// A remembered device that is unplugged keeps its place: named by its snapshot, no row selected,
// and a notice that it comes back without starting.
TEST(SourcePickerRowsTest, RememberedSourceMissingFromTheCatalog)
{
    struct Case {
        const char* name;
        AudioSourceSelection draft;
        std::string summary;
        std::optional<std::string> notice;
    };
    const std::string micNotice = "上次選擇的麥克風目前未連接。重新接上時會自動回到清單，但不會自動開始。";
    const std::string appNotice = "上次選擇的 App 目前不在可擷取清單中。它重新出現時會自動回到清單，但不會自動開始。";
    const Case cases[] = {
        {"unplugged microphone with a name", mic("gone", "Studio Mic"), "Studio Mic", micNotice},
        {"unplugged microphone without a name", mic("gone"), "指定麥克風", micNotice},
        {"closed application", app("org.closed.App", "Closed"), "Closed", appNotice},
        {"listed microphone", mic("usb-1", "Old"), "Headset", std::nullopt},
        {"system default", defaultMic(), "系統預設麥克風 — Built-in", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSourceSelectionViewModel model;
        model.setCatalogSnapshot(catalog());
        model.setDraftSelection(c.draft);
        model.setSelectedMode(c.draft.mode());
        EXPECT_EQ(model.draftSummaryText(), c.summary);
        EXPECT_EQ(model.rememberedUnavailableText(), c.notice);
        const auto rows =
            c.draft.mode() == AudioSourceMode::application ? model.applicationRows() : model.microphoneRows();
        const auto selected = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.isSelected; });
        EXPECT_EQ(selected, c.notice ? 0 : 1);
        EXPECT_EQ(model.selectionStatus().needsChoice, c.notice.has_value()) << "nothing to start from";
        if (c.notice) {
            EXPECT_FALSE(model.draftAvailability());
            EXPECT_EQ(model.selectionStatus().text, "請選擇要擷取的來源");
        }
    }
}

TEST(SourcePickerRowsTest, SwitchStatusOfEveryState)
{
    using Kind = SourceControlOperationKind;
    using Safe = capture::SafeSourceKind;
    using Category = capture::SafeSourceFailureCategory;
    const auto failure = capture::SourceControlFailure::source(Category::switchFailed);
    struct Case {
        SourceSwitchState state;
        std::optional<std::string> text;
        std::string symbol;
        bool inProgress, success, stopped;
        bool pending = false;  // the refused choice still waits
    };
    const std::string stoppedText = "擷取已中斷，字幕已停止。";
    const Case cases[] = {
        {SourceSwitchState::switching(Kind::initialStart, Safe::applicationAudio), "正在切換來源…",
         "arrow.triangle.2.circlepath", true, false, false},
        {SourceSwitchState::rebindingDefault(), "系統預設輸入裝置已變更，正在跟隨…", "arrow.triangle.2.circlepath",
         true, false, false},
        {SourceSwitchState::completed(Kind::explicitSwitch, Safe::microphoneDevice), "已切換到新來源",
         "checkmark.circle", false, true, false},
        {SourceSwitchState::completed(Kind::initialStart, Safe::systemAudio), std::nullopt, "", false, false, false},
        {SourceSwitchState::completed(Kind::defaultRebind, Safe::microphoneDefault), std::nullopt, "", false, false,
         false},
        {SourceSwitchState::preflightRejected(Category::sourceUnavailable), "無法切換到選定的來源，仍在擷取目前來源。",
         "exclamationmark.triangle", false, false, false, true},
        {SourceSwitchState::failedStopped(Kind::defaultRebind, failure),
         "來源切換失敗，字幕已停止。請重新選擇來源後按「開始字幕」。", "stop.circle", false, false, true},
        {SourceSwitchState::failedStopped(Kind::initialStart, failure), std::nullopt, "", false, false, false},
        {SourceSwitchState::interruptedStopped(Category::captureInterrupted), stoppedText, "stop.circle", false, false,
         true},
        {SourceSwitchState::stoppingInterrupted(), stoppedText, "stop.circle", false, false, true},
        {SourceSwitchState::idle(), std::nullopt, "", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.state));
        // As the operation leaves the picker: capturing the headset it switched to, or still
        // offering the player it refused.
        AudioSourceSelectionViewModel model;
        model.setActiveSummary(ActiveSourceSummary{mic("usb-1"), "Headset", std::nullopt});
        model.setDraftSelection(mic("usb-1"));
        model.setSelectedMode(AudioSourceMode::microphone);
        if (c.pending) {
            model.setPendingSummary(ActiveSourceSummary{app("org.one.Player"), "Player", std::nullopt});
            model.setDraftSelection(app("org.one.Player"));
            model.setSelectedMode(AudioSourceMode::application);
        }
        model.setSwitchState(c.state);
        const auto status = model.switchStatus();
        ASSERT_EQ(status.has_value(), c.text.has_value());
        if (!status)
            continue;
        EXPECT_EQ(*status,
                  (SourceStatusPresentation{*c.text, c.symbol, false, c.inProgress, c.success, c.stopped, false}));
    }
}

// What a switch that ended says is about the choice it was made for: choosing another mode or
// source, or withdrawing the choice, takes it away; the operation's progress and a stop stay.
TEST(SourcePickerRowsTest, ASwitchOutcomeGoesOnceAnotherChoiceIsMade)
{
    using Kind = SourceControlOperationKind;
    const auto switched = SourceSwitchState::completed(Kind::explicitSwitch, capture::SafeSourceKind::microphoneDevice);
    const auto refused = SourceSwitchState::preflightRejected(capture::SafeSourceFailureCategory::sourceUnavailable);
    const ActiveSourceSummary headset{mic("usb-1"), "Headset", std::nullopt};
    const ActiveSourceSummary player{app("org.one.Player"), "Player", std::nullopt};
    struct Case {
        const char* name;
        SourceSwitchState state;
        AudioSourceMode mode;
        AudioSourceSelection draft;
        std::optional<ActiveSourceSummary> pending;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"switched, as it ended", switched, AudioSourceMode::microphone, mic("usb-1"), std::nullopt, "已切換到新來源"},
        {"switched, then the App mode", switched, AudioSourceMode::application, mic("usb-1"), std::nullopt,
         std::nullopt},
        {"switched, then all system audio", switched, AudioSourceMode::allSystemAudio,
         AudioSourceSelection::allSystemAudio(),
         ActiveSourceSummary{AudioSourceSelection::allSystemAudio(), "所有系統音訊", std::nullopt}, std::nullopt},
        {"switched, then another microphone", switched, AudioSourceMode::microphone, mic("usb-2"),
         ActiveSourceSummary{mic("usb-2"), "Headset", std::nullopt}, std::nullopt},
        {"refused, still chosen", refused, AudioSourceMode::application, app("org.one.Player"), player,
         "無法切換到選定的來源，仍在擷取目前來源。"},
        {"refused, then withdrawn", refused, AudioSourceMode::microphone, mic("usb-1"), std::nullopt, std::nullopt},
        {"refused, then the microphone mode", refused, AudioSourceMode::microphone, app("org.one.Player"), player,
         std::nullopt},
        {"switching", SourceSwitchState::switching(Kind::explicitSwitch, capture::SafeSourceKind::systemAudio),
         AudioSourceMode::application, mic("usb-1"), std::nullopt, "正在切換來源…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSourceSelectionViewModel model;
        model.setCatalogSnapshot(catalog());
        model.setActiveSummary(headset);
        model.setSwitchState(c.state);
        model.setPendingSummary(c.pending);
        model.setDraftSelection(c.draft);
        model.setSelectedMode(c.mode);
        const auto status = model.switchStatus();
        EXPECT_EQ(status ? std::optional(status->text) : std::nullopt, c.shown);
    }
}

// While captions run, choosing a row asks for a switch; the row being captured asks for nothing.
TEST(SourcePickerRowsTest, RowHintsSayWhatChoosingNeedsWhileCaptionsRun)
{
    const auto hints = [](const std::vector<SourceCandidateRow>& rows) {
        return texts(rows, [](const auto& r) { return r.accessibilityHint.value_or("-"); });
    };
    const std::string start = "選擇後仍需按「開始字幕」";
    const std::string switchTo = "選擇後仍需按「切換來源」";
    AudioSourceSelectionViewModel model;
    auto snapshot = catalog();
    snapshot.applications[2].availability = SourceAvailability::unavailable(std::nullopt);
    model.setCatalogSnapshot(snapshot);
    EXPECT_EQ(hints(model.applicationRows()), (std::vector<std::string>{start, start, "-"}));

    model.setActiveSummary(ActiveSourceSummary{app("org.two.Player"), "Player", std::nullopt});
    EXPECT_EQ(hints(model.applicationRows()), (std::vector<std::string>{switchTo, "目前正在擷取", "-"}));
    EXPECT_EQ(hints(model.microphoneRows()), (std::vector<std::string>(4, switchTo)));

    model.setActiveSummary(ActiveSourceSummary{defaultMic(), "系統預設麥克風", "Built-in"});
    // The default follows the device, so the device's own row is another source.
    EXPECT_EQ(hints(model.microphoneRows()), (std::vector<std::string>{"目前正在擷取", switchTo, switchTo, switchTo}));
}

TEST(SourcePickerRowsTest, CatalogNoticesAndEmptyLists)
{
    struct Case {
        const char* name;
        CatalogFreshness freshness;
        bool refreshing;
        bool noApplications;
        AudioSourceMode mode;
        std::optional<std::string> freshnessText, emptyText;
    };
    const Case cases[] = {
        {"fresh", CatalogFreshness::fresh, false, false, AudioSourceMode::application, std::nullopt, std::nullopt},
        {"refresh under way", CatalogFreshness::fresh, true, false, AudioSourceMode::application, "正在更新來源清單…",
         std::nullopt},
        {"stale", CatalogFreshness::stale, false, false, AudioSourceMode::application,
         "來源清單可能已過期，開始前會重新確認。", std::nullopt},
        {"no applications", CatalogFreshness::fresh, false, true, AudioSourceMode::application, std::nullopt,
         "目前沒有可擷取的 App。"},
        {"no applications, all system audio", CatalogFreshness::fresh, false, true, AudioSourceMode::allSystemAudio,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = catalog();
        snapshot.freshness = c.freshness;
        if (c.noApplications)
            snapshot.applications.clear();
        AudioSourceSelectionViewModel model;
        model.setCatalogSnapshot(snapshot);
        model.setIsRefreshing(c.refreshing);
        model.setSelectedMode(c.mode);
        const auto freshness = model.freshnessStatus();
        EXPECT_EQ(freshness ? std::optional(freshness->text) : std::nullopt, c.freshnessText);
        EXPECT_EQ(model.emptyListText(), c.emptyText);
        EXPECT_EQ(model.showsRefreshHint(), c.freshnessText || c.emptyText);
    }
}

}  // namespace picker_rows
}  // namespace velmora::state::testing
