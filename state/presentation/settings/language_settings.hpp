// The language-direction section as values: the two pickers' rows with their marks, the stored
// choice kept as a placeholder row when the catalog no longer lists it, the asset rows and the
// notes around them. Languages compare by identity key, except the saved note, which compares the
// tag texts exactly.
#pragma once

#include "core/catalog/catalog_values.hpp"
#include "core/language/language_direction.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state::settings {

inline constexpr std::string_view catalogLoadingText = "正在讀取可用語言…";
inline constexpr std::string_view catalogStaleText = "語言清單可能過時";
inline constexpr std::string_view repairWarningText = "先前選擇的語言已不再受支援，請重新選擇。";
inline constexpr std::string_view pairNotDownloadedText = "此翻譯語言配對尚未下載。";
inline constexpr std::string_view savedNoteText = "已儲存新的語言方向；目前工作階段不變，將於下一個工作階段生效。";

// p × 100 truncated, for p clamped to [0, 1] (NaN gives 0).
std::int64_t downloadPercent(double progress);
// "（需下載）", "（下載中 42%）", ... or empty.
std::string pickerSuffix(const core::SupportedLanguageEntry& entry);

// A language's name in the user's language, or the tag itself (core::languageDisplayName).
using LanguageName = std::function<std::string(const std::string& tag)>;

// The list unchanged when it holds the selected language; otherwise a placeholder of it first,
// "unsupported" when the list had entries and the selection was stored (`marksMissing`).
std::vector<core::SupportedLanguageEntry> entriesIncludingSelection(std::vector<core::SupportedLanguageEntry> entries,
                                                                    const core::LanguageTag& selectedTag,
                                                                    core::LanguageRole role, const LanguageName& name,
                                                                    bool marksMissing = true);

// The tag of the first entry of the stored tag's language, else the stored tag itself.
std::string pickerSelectionTag(const core::LanguageTag& stored,
                               const std::vector<core::SupportedLanguageEntry>& entries);

struct PickerRow {
    std::string tag;
    std::string label;  // name, suffix, swap mark
};

struct LanguagePicker {
    std::vector<PickerRow> rows;
    std::string selectedTag;
};

struct LanguagePickers {
    LanguagePicker source;
    LanguagePicker target;
};

// `swapEntry`: the current source as a target of the current target (appended to the targets).
// `untouchedDefault`: the direction is the default nobody chose; a language of it that the catalog
// lacks is not on this device rather than no longer supported, and is listed without a mark.
// `anyLanguageModel`: a checked custom model that serves any language translates; the targets are
// then those of core::offeredTargets.
LanguagePickers languagePickers(const std::optional<core::LanguageCatalogSnapshot>& snapshot,
                                const core::LanguageDirection& direction,
                                const std::optional<core::SupportedLanguageEntry>& swapEntry, const LanguageName& name,
                                bool untouchedDefault = false, bool anyLanguageModel = false);

// The catalog's own entries of the stored languages; placeholders and the swap entry never count.
std::optional<core::SupportedLanguageEntry>
currentSourceEntry(const std::optional<core::LanguageCatalogSnapshot>& snapshot,
                   const core::LanguageDirection& direction);
std::optional<core::SupportedLanguageEntry>
currentTargetEntry(const std::optional<core::LanguageCatalogSnapshot>& snapshot,
                   const core::LanguageDirection& direction);

struct CatalogStatusLine {
    std::string_view text;
    bool isWarning = false;  // orange; otherwise the secondary colour
};
std::optional<CatalogStatusLine> catalogStatusLine(const std::optional<core::LanguageCatalogSnapshot>& snapshot);

// The speech-asset row of the source language.
struct SpeechAssetRow {
    enum class Kind { download, downloading, failed };
    Kind kind;
    double progress = 0;  // downloading
    std::string_view text;
    std::string_view button;  // "下載", "取消", "重試"
};
std::optional<SpeechAssetRow> speechAssetRow(const std::optional<core::SupportedLanguageEntry>& sourceEntry);

// Whether the pair row offers "下載".
bool offersPairDownload(const std::optional<core::SupportedLanguageEntry>& targetEntry);

// The section's own install of a translation pair: the system's package service installs it and
// shows nothing of its progress or failure, so the row says how it stands.
enum class PairInstallPhase {
    installing,
    refused,  // the user or the policy did not authorise it
    notFound,  // no package source offers the pair's package
    noService,  // no package service on this system
    failed,  // the service reported an error, or the outcome is unknown
};
struct PairInstallStatus {
    PairInstallPhase phase = PairInstallPhase::installing;
    std::string package;  // the pair's Debian package, when known
    friend bool operator==(const PairInstallStatus&, const PairInstallStatus&) = default;
};

// The translation-pair row. `install` is the section's install of the current pair, if any: while
// it runs the row shows it whatever the catalog says; once it failed, the row says why and what to
// do while the catalog still offers the pair.
struct PairRow {
    enum class Kind { download, installing, failed };
    Kind kind;
    std::string text;
    std::string_view button;  // "下載", "重試"; empty while installing
};
std::optional<PairRow> pairRow(const std::optional<core::SupportedLanguageEntry>& targetEntry,
                               const std::optional<PairInstallStatus>& install);

// While a session runs with its own direction, whether the stored one differs as text.
bool showsSavedNote(const std::optional<core::LanguageDirection>& effective, const core::LanguageDirection& stored);

// The warning above a direction the selected model cannot serve. Where a saved model serves it
// (`adopting`, by name), the page says that choosing the direction checks and selects that model,
// in place of the gate's "系統不會自動改用其他模型", which would not be true.
std::string languageGateText(const std::string& gateMessage, const std::optional<std::string>& adopting);

}  // namespace velmora::state::settings
