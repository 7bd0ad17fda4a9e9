#include "state/presentation/settings/language_settings.hpp"

#include "core/language/language_keys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora::state::settings {
namespace {

using core::LanguageAssetState;
using core::SupportedLanguageEntry;

SupportedLanguageEntry entry(const char* tag, const char* name, std::optional<LanguageAssetState> state,
                             bool customOnly = false)
{
    SupportedLanguageEntry e;
    e.tag = {tag};
    e.displayName = name;
    e.assetState = state;
    e.viaCustomModelOnly = customOnly;
    return e;
}

std::string nameOf(const std::string& tag) { return "name(" + tag + ")"; }

std::vector<std::string> labels(const LanguagePicker& picker)
{
    std::vector<std::string> result;
    for (const auto& row : picker.rows)
        result.push_back(row.label);
    return result;
}

// en, fr (downloading), es as sources; targets of en: es (downloadable), zh-Hant; targets of es: en.
core::LanguageCatalogSnapshot catalog()
{
    core::LanguageCatalogSnapshot snapshot;
    snapshot.sourceEntries = {entry("en", "英文", LanguageAssetState::installed()),
                              entry("fr", "法文", LanguageAssetState::downloading(0.426)),
                              entry("es", "西班牙文", LanguageAssetState::downloadable())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {
        entry("es", "西班牙文", LanguageAssetState::downloadable()),
        entry("zh-Hant", "繁體中文", LanguageAssetState::installed())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("es")] = {
        entry("en", "英文", LanguageAssetState::installed())};
    return snapshot;
}

// The warning above a direction the selected model cannot serve tells what choosing it will do:
// where a saved model serves it, that model is checked and selected, so the gate's "will not switch"
// gives way to that; elsewhere the gate stands as it is.
TEST(LanguageGateText, SaysWhatChoosingTheDirectionWillDo)
{
    const std::string gate =
        "目前選用的翻譯模型不支援此語言方向。請改選支援此方向的模型，或改回相容的語言方向；系統不會自動改用其他模型。";
    EXPECT_EQ(languageGateText(gate, std::nullopt), gate);
    EXPECT_EQ(languageGateText(gate, "本機 Ollama"),
              "目前選用的翻譯模型不支援此語言方向。請改選支援此方向的模型，或改回相容的語言方向；"
              "已儲存的「本機 Ollama」支援此方向：選擇此語言方向時，系統會檢查並改用它。");
    const std::string none =
        "目前沒有任何已設定的模型支援此語言方向。請前往模型設定新增支援此方向的模型，或改選其他語言方向。";
    EXPECT_EQ(languageGateText(none, "本機 Ollama"), none);
}

TEST(PickerSuffix, EachStateAndTheDownloadPercent)
{
    EXPECT_EQ(pickerSuffix(entry("x", "", std::nullopt)), "");
    EXPECT_EQ(pickerSuffix(entry("x", "", std::nullopt, true)), "（自訂模型）");
    EXPECT_EQ(pickerSuffix(entry("x", "", LanguageAssetState::installed(), true)), "");
    EXPECT_EQ(pickerSuffix(entry("x", "", LanguageAssetState::downloadable())), "（需下載）");
    EXPECT_EQ(pickerSuffix(entry("x", "", LanguageAssetState::failed())), "（下載失敗）");
    EXPECT_EQ(pickerSuffix(entry("x", "", LanguageAssetState::unsupported())), "（不再受支援）");
    EXPECT_EQ(pickerSuffix(entry("x", "", LanguageAssetState::downloading(0.426))), "（下載中 42%）");

    const struct {
        double progress;
        std::int64_t percent;
    } cases[] = {
        {0, 0},      {0.29, 28},  // 0.29 × 100 is just below 29
        {0.5, 50},   {0.999, 99},  {1.0, 100}, {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 100},
        {-1e300, 0}, {1e300, 100},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloadPercent(c.progress), c.percent) << c.progress;
}

TEST(LanguagePickers, StoredLanguageTheCatalogDropsIsAMarkedFirstRow)
{
    const auto snapshot = catalog();
    const auto pickers = languagePickers(snapshot, {{"de"}, {"zh-Hant"}}, std::nullopt, nameOf);
    ASSERT_EQ(pickers.source.rows.size(), 4u);
    EXPECT_EQ(pickers.source.rows[0].tag, "de");
    EXPECT_EQ(pickers.source.rows[0].label, "name(de)（不再受支援）");
    EXPECT_EQ(pickers.source.selectedTag, "de");
    // No targets are listed for de: the default target alone, unmarked.
    EXPECT_EQ(labels(pickers.target), std::vector<std::string>{"繁體中文"});
    EXPECT_FALSE(currentSourceEntry(snapshot, {{"de"}, {"zh-Hant"}}));
    EXPECT_FALSE(speechAssetRow(currentSourceEntry(snapshot, {{"de"}, {"zh-Hant"}})));
}

TEST(LanguagePickers, TheDefaultTargetTheCatalogLacksIsListedUnmarked)
{
    // This device translates English to Spanish only; Traditional Chinese stays within reach,
    // whether nobody chose English → Traditional Chinese or somebody did.
    core::LanguageCatalogSnapshot snapshot;
    snapshot.sourceEntries = {entry("en", "英文", LanguageAssetState::installed())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {
        entry("es", "西班牙文", LanguageAssetState::installed())};
    const core::LanguageDirection direction{{"en"}, {"zh-Hant"}};
    for (const bool untouched : {true, false}) {
        const auto pickers = languagePickers(snapshot, direction, std::nullopt, nameOf, untouched);
        EXPECT_EQ(labels(pickers.target), (std::vector<std::string>{"西班牙文", "繁體中文"})) << untouched;
        EXPECT_EQ(pickers.target.selectedTag, "zh-Hant");
        EXPECT_EQ(labels(pickers.source), std::vector<std::string>{"英文"});
    }
    // From Spanish, the default target too; another stored target missing from the catalog is marked.
    const auto other = languagePickers(snapshot, {{"en"}, {"fr"}}, std::nullopt, nameOf, false);
    EXPECT_EQ(labels(other.target), (std::vector<std::string>{"name(fr)（不再受支援）", "西班牙文", "繁體中文"}));
}

TEST(LanguagePickers, WithoutACatalogEachPickerHoldsItsStoredLanguageUnmarked)
{
    const core::LanguageDirection direction{{"en"}, {"zh-Hant"}};
    const auto pickers = languagePickers(std::nullopt, direction, std::nullopt, nameOf);
    EXPECT_EQ(labels(pickers.source), std::vector<std::string>{"name(en)"});
    EXPECT_EQ(labels(pickers.target), std::vector<std::string>{"name(zh-Hant)"});
    EXPECT_FALSE(currentSourceEntry(std::nullopt, direction));
    EXPECT_FALSE(currentTargetEntry(std::nullopt, direction));
    EXPECT_EQ(catalogStatusLine(std::nullopt)->text, catalogLoadingText);
}

TEST(LanguagePickers, DifferentlySpelledTagSelectsTheCatalogRow)
{
    const auto pickers = languagePickers(catalog(), {{"en-US"}, {"zh-TW"}}, std::nullopt, nameOf);
    EXPECT_EQ(pickers.source.rows.size(), 3u);
    EXPECT_EQ(pickers.source.selectedTag, "en");
    EXPECT_EQ(pickers.target.rows.size(), 2u);
    EXPECT_EQ(pickers.target.selectedTag, "zh-Hant");
    EXPECT_EQ(currentTargetEntry(catalog(), {{"en-US"}, {"zh-TW"}})->tag.rawValue, "zh-Hant");
}

TEST(LanguagePickers, SwapMarksAndTheAppendedSwapEntry)
{
    // en → es, and en is offered as a target of es.
    const auto snapshot = catalog();
    const core::LanguageDirection direction{{"en"}, {"es"}};
    const auto swap = entry("en", "英文", LanguageAssetState::installed());
    const auto pickers = languagePickers(snapshot, direction, swap, nameOf);
    EXPECT_EQ(labels(pickers.source),
              (std::vector<std::string>{"英文", "法文（下載中 42%）", "西班牙文（需下載）（與目標互換）"}));
    EXPECT_EQ(labels(pickers.target),
              (std::vector<std::string>{"西班牙文（需下載）", "繁體中文", "英文（與來源互換）"}));
    // Without the reverse direction there is no en row among the targets.
    EXPECT_EQ(languagePickers(snapshot, direction, std::nullopt, nameOf).target.rows.size(), 2u);
    // The swap entry is never the current target entry.
    EXPECT_EQ(currentTargetEntry(snapshot, direction)->tag.rawValue, "es");
    EXPECT_TRUE(offersPairDownload(currentTargetEntry(snapshot, direction)));
    EXPECT_FALSE(offersPairDownload(currentTargetEntry(snapshot, {{"en"}, {"zh-Hant"}})));
}

TEST(LanguagePickers, AnAnyLanguageModelOffersEveryLanguageTheCatalogNames)
{
    // As on a machine with Apertium's English pairs, English speech and Traditional Chinese text
    // recognition: the on-device targets of English are Catalan, Esperanto, Spanish and Galician.
    core::LanguageCatalogSnapshot snapshot;
    snapshot.sourceEntries = {entry("en", "英文", LanguageAssetState::installed()),
                              entry("zh-Hant", "中文（繁體）", LanguageAssetState::unsupported())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {
        entry("ca", "加泰蘭文", LanguageAssetState::downloadable()),
        entry("eo", "世界文", LanguageAssetState::downloadable()),
        entry("es", "西班牙文", LanguageAssetState::installed()),
        entry("gl", "加利西亞文", LanguageAssetState::downloadable())};
    snapshot.targetsBySourceKey[core::languageIdentityKey("zh-Hant")] = {};
    const std::vector<std::string> onDevice{"加泰蘭文（需下載）", "世界文（需下載）", "西班牙文",
                                            "加利西亞文（需下載）"};

    auto withDefault = onDevice;
    withDefault.push_back("中文（繁體）");
    const struct {
        const char* source;
        bool anyLanguageModel;
        std::vector<std::string> targets;
    } cases[] = {
        // The default target can always be chosen again, unmarked, under the catalog's name.
        {"en", false, withDefault},
        // The rest follow in tag order, each marked as a custom model's target; the source itself
        // is never among them.
        {"en",
         true,
         {"加泰蘭文（需下載）", "世界文（需下載）", "西班牙文", "加利西亞文（需下載）", "中文（繁體）（自訂模型）"}},
        // A differently spelled source is the same language.
        {"en-US",
         true,
         {"加泰蘭文（需下載）", "世界文（需下載）", "西班牙文", "加利西亞文（需下載）", "中文（繁體）（自訂模型）"}},
        // A source with no on-device targets gets every other language named.
        {"zh-Hant", false, {}},
        {"zh-Hant",
         true,
         {"加泰蘭文（自訂模型）", "英文（自訂模型）", "世界文（自訂模型）", "西班牙文（自訂模型）",
          "加利西亞文（自訂模型）"}},
    };
    for (const auto& c : cases) {
        const core::LanguageDirection direction{{c.source}, {"es"}};
        auto expected = c.targets;
        // Nothing listed: the stored target alone, unmarked.
        if (expected.empty())
            expected = {"name(es)"};
        const auto pickers = languagePickers(snapshot, direction, std::nullopt, nameOf, false, c.anyLanguageModel);
        EXPECT_EQ(labels(pickers.target), expected) << c.source << " " << c.anyLanguageModel;
    }

    // The default direction's target stays within reach where the catalog names no Chinese at all.
    snapshot.sourceEntries.pop_back();
    snapshot.targetsBySourceKey.erase(core::languageIdentityKey("zh-Hant"));
    const auto pickers = languagePickers(snapshot, {{"en"}, {"es"}}, std::nullopt, nameOf, false, true);
    ASSERT_EQ(pickers.target.rows.size(), 5u);
    EXPECT_EQ(pickers.target.rows.back().tag, "zh-Hant");
    EXPECT_EQ(pickers.target.rows.back().label, core::languageDisplayName("zh-Hant") + "（自訂模型）");
    // Chosen, it is the selected row and no placeholder is added; it has no on-device pair to offer.
    const auto chosen = languagePickers(snapshot, {{"en"}, {"zh-Hant"}}, std::nullopt, nameOf, false, true);
    EXPECT_EQ(chosen.target.rows.size(), 5u);
    EXPECT_EQ(chosen.target.selectedTag, "zh-Hant");
    EXPECT_FALSE(offersPairDownload(currentTargetEntry(snapshot, {{"en"}, {"zh-Hant"}})));
}

TEST(SpeechAssetRow, FollowsTheSourceEntry)
{
    using K = SpeechAssetRow::Kind;
    const struct {
        std::optional<LanguageAssetState> state;
        std::optional<K> kind;
        const char* button;
    } cases[] = {
        {std::nullopt, std::nullopt, ""},
        {LanguageAssetState::installed(), std::nullopt, ""},
        {LanguageAssetState::unsupported(), std::nullopt, ""},
        {LanguageAssetState::downloadable(), K::download, "下載"},
        {LanguageAssetState::downloading(0.3), K::downloading, "取消"},
        {LanguageAssetState::failed(), K::failed, "重試"},
    };
    for (const auto& c : cases) {
        const auto row = speechAssetRow(entry("fr", "法文", c.state));
        ASSERT_EQ(row.has_value(), c.kind.has_value());
        if (row) {
            EXPECT_EQ(row->kind, *c.kind);
            EXPECT_EQ(row->button, c.button);
        }
    }
    EXPECT_DOUBLE_EQ(speechAssetRow(entry("fr", "法文", LanguageAssetState::downloading(0.3)))->progress, 0.3);
}

TEST(PairRow, SaysWhileThePairInstallsAndWhyItFailedWithWhatToDo)
{
    using K = PairRow::Kind;
    using P = PairInstallPhase;
    const auto offered = entry("es", "西班牙文", LanguageAssetState::downloadable());
    const auto installed = entry("es", "西班牙文", LanguageAssetState::installed());
    const struct {
        const char* what;
        SupportedLanguageEntry target;
        std::optional<PairInstallStatus> install;
        std::optional<K> kind;
        const char* text;
        const char* button;
    } cases[] = {
        {"offered", offered, std::nullopt, K::download, "此翻譯語言配對尚未下載。", "下載"},
        {"installed, nothing ran", installed, std::nullopt, std::nullopt, "", ""},
        {"installing", offered, PairInstallStatus{P::installing, "apertium-eng-spa"}, K::installing,
         "正在安裝翻譯語言配對…系統可能會要求輸入密碼。", ""},
        {"installing while a refresh already shows it", installed, PairInstallStatus{P::installing, ""}, K::installing,
         "正在安裝翻譯語言配對…系統可能會要求輸入密碼。", ""},
        {"refused", offered, PairInstallStatus{P::refused, "apertium-eng-spa"}, K::failed,
         "沒有取得安裝授權，翻譯語言配對未安裝。請按「重試」，並在系統詢問時輸入密碼。", "重試"},
        {"no such package", offered, PairInstallStatus{P::notFound, "apertium-eng-spa"}, K::failed,
         "系統的套件來源找不到 apertium-eng-spa。請更新套件清單（sudo apt update）後按「重試」。", "重試"},
        {"no such package, name unknown", offered, PairInstallStatus{P::notFound, ""}, K::failed,
         "系統的套件來源找不到這個翻譯語言配對的套件。請更新套件清單（sudo apt update）後按「重試」。", "重試"},
        {"no package service", offered, PairInstallStatus{P::noService, "apertium-eng-spa"}, K::failed,
         "這台電腦沒有套件管理服務（PackageKit），無法從這裡安裝。請用系統的套件管理工具安裝 "
         "apertium-eng-spa，完成後重新開啟「語言」分頁。",
         "重試"},
        {"failed", offered, PairInstallStatus{P::failed, "apertium-eng-spa"}, K::failed,
         "翻譯語言配對安裝失敗。請確認網路連線與磁碟空間後按「重試」。", "重試"},
        // A failure the refreshed catalog contradicts (installed after all) shows nothing.
        {"failed, yet installed", installed, PairInstallStatus{P::failed, ""}, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        const auto row = pairRow(c.target, c.install);
        ASSERT_EQ(row.has_value(), c.kind.has_value()) << c.what;
        if (!row)
            continue;
        EXPECT_EQ(row->kind, *c.kind) << c.what;
        EXPECT_EQ(row->text, c.text) << c.what;
        EXPECT_EQ(row->button, c.button) << c.what;
    }
    EXPECT_FALSE(pairRow(std::nullopt, std::nullopt)) << "no target entry";
}

TEST(LanguageNotes, SavedNoteComparesTextsAndStaleLineIsAWarning)
{
    const core::LanguageDirection stored{{"en"}, {"es"}};
    EXPECT_FALSE(showsSavedNote(std::nullopt, stored));
    EXPECT_FALSE(showsSavedNote(core::LanguageDirection{{"en"}, {"es"}}, stored));
    EXPECT_TRUE(showsSavedNote(core::LanguageDirection{{"en"}, {"zh-Hant"}}, stored));
    // The same language spelled otherwise still counts as a change here.
    EXPECT_TRUE(showsSavedNote(core::LanguageDirection{{"en-US"}, {"es"}}, stored));

    auto snapshot = catalog();
    EXPECT_FALSE(catalogStatusLine(snapshot));
    snapshot.isStale = true;
    EXPECT_EQ(catalogStatusLine(snapshot)->text, catalogStaleText);
    EXPECT_TRUE(catalogStatusLine(snapshot)->isWarning);
}

}  // namespace
}  // namespace velmora::state::settings
