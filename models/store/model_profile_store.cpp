#include "models/store/model_profile_store.hpp"
#include "models/store/store_support.hpp"

#include "models/document/document_inspection.hpp"
#include "platform/text/collation.hpp"
#include "runtime/main_thread.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace velmora::models {

using store_support::eraseProfileRecords;
using store_support::fail;

ModelProfileStore::ModelProfileStore(defaults::UserDefaults& defaults, providers::ProviderDescriptorCatalog descriptors,
                                     DirectionProvider directionProvider,
                                     PersistedDocumentObserver persistedDocumentObserver, Clock clock)
    : defaults_(defaults), descriptors_(std::move(descriptors)), validator_(descriptors_),
      directionProvider_(std::move(directionProvider)),
      persistedDocumentObserver_(std::move(persistedDocumentObserver)), clock_(std::move(clock))
{
    auto [stream, continuation] =
        runtime::AsyncStream<ModelProfileDocumentState>::make(runtime::BufferingPolicy::unbounded());
    changes_.emplace(std::move(stream));
    changesContinuation_ = std::move(continuation);
}

ModelProfileStore::~ModelProfileStore() { changesContinuation_.finish(); }

runtime::AsyncStream<ModelProfileDocumentState> ModelProfileStore::takeChanges()
{
    if (!changes_)
        throw std::logic_error("ModelProfileStore: the changes have one consumer");
    auto stream = std::move(*changes_);
    changes_.reset();
    return stream;
}

// ---- Load, commit, write, publish

void ModelProfileStore::loadDocument()
{
    runtime::MainThread::assertCurrent();
    const auto stored = entry().read();
    if (stored.isAbsent()) {
        const auto fresh = ModelProfileDocument::fresh(clock_());
        persist(fresh);
        publish(ModelProfileDocumentState::ready(fresh), ModelProfileLoadStatus::missing,
                ModelProfileRecoveryMetadata::empty());
        return;
    }
    // Content that cannot be read (an entry the settings cannot decode, a value of another type
    // under the key, settings that failed to load) is never nothing stored: a fresh document would
    // replace it and lose it. A string's text may still name the profiles it holds.
    if (stored.isUnreadable()) {
        const auto& text = stored.textOfAnotherType();
        publishCorrupt(text ? std::string_view(*text) : std::string_view());
        return;
    }
    const std::string_view bytes = stored.value()->bytes;
    const auto version = storedSchemaVersion(bytes);
    if (!version) {
        publishCorrupt(bytes);
        return;
    }
    if (*version > currentProfileDocumentSchemaVersion) {
        publish(ModelProfileDocumentState::unsupportedNewer(*version), ModelProfileLoadStatus::unsupportedNewer,
                makeRecoveryMetadata(bytes, false));
        return;
    }
    const auto raw = parseRawDocument(bytes);
    if (raw && (containsCredentialKey(*raw) || containsContentKey(*raw))) {
        publishCorrupt(bytes);
        return;
    }
    ModelProfileDocument document;
    try {
        document = boost::json::value_to<ModelProfileDocument>(json::parse(bytes));
    } catch (const std::exception&) {
        publishCorrupt(bytes);
        return;
    }

    const std::int64_t storedVersion = document.schemaVersion;
    const bool older = storedVersion >= 0 && storedVersion < currentProfileDocumentSchemaVersion;
    if (older)
        document.schemaVersion = currentProfileDocumentSchemaVersion;
    auto completed = completeLanguageCapabilities(document.profiles);
    const bool profilesChanged = completed != document.profiles;
    document.profiles = std::move(completed);
    auto reconciled = validator_.reconcileAvailabilityRecords(document.availabilityRecords, document.profiles);
    const bool recordsChanged = reconciled != document.availabilityRecords;
    document.availabilityRecords = std::move(reconciled);

    if (!validator_.isValidDocument(document, false, nullptr)) {
        publishCorrupt(bytes);
        return;
    }
    if (older || profilesChanged || recordsChanged) {
        try {
            persist(document);
        } catch (const ModelProfileStoreException&) {
            // The older stored value stays; the next start tries again.
            publishCorrupt(bytes);
            return;
        }
    }
    publish(ModelProfileDocumentState::ready(std::move(document)), ModelProfileLoadStatus::valid,
            ModelProfileRecoveryMetadata::empty());
}

void ModelProfileStore::commitTransaction(const ModelProfileTransaction& transaction)
{
    runtime::MainThread::assertCurrent();
    const ModelProfileDocument* current = document_.document();
    if (current == nullptr)
        fail(ModelProfileStoreError::documentNotReady);
    ModelProfileDocument document = transaction.document;
    document.schemaVersion = currentProfileDocumentSchemaVersion;
    document.updatedAt = clock_();
    document.profiles = completeLanguageCapabilities(std::move(document.profiles));
    if (!validator_.isValidDocument(document, true, current))
        fail(ModelProfileStoreError::documentInvalid);
    persist(document);
    publish(ModelProfileDocumentState::ready(std::move(document)), ModelProfileLoadStatus::valid,
            ModelProfileRecoveryMetadata::empty());
}

void ModelProfileStore::persist(const ModelProfileDocument& document)
{
    std::string bytes;
    try {
        bytes = boost::json::serialize(boost::json::value_from(document));
    } catch (const std::exception&) {
        fail(ModelProfileStoreError::encodingFailed);
    }
    // A write that does not reach the disk is a failed commit: publishing it would show the user
    // a state that is gone after a restart.
    if (!entry().write(defaults::Data{std::move(bytes)}))
        fail(ModelProfileStoreError::encodingFailed);
    if (persistedDocumentObserver_)
        persistedDocumentObserver_(document);
}

void ModelProfileStore::publish(ModelProfileDocumentState state, ModelProfileLoadStatus status,
                                ModelProfileRecoveryMetadata metadata)
{
    document_ = state;
    loadStatus_ = status;
    recoveryMetadata_ = std::move(metadata);
    changesContinuation_.yield(std::move(state));
}

void ModelProfileStore::publishCorrupt(std::string_view bytes)
{
    publish(ModelProfileDocumentState::corrupt(), ModelProfileLoadStatus::corrupt, makeRecoveryMetadata(bytes, true));
}

const ModelProfileDocument& ModelProfileStore::readyDocument() const
{
    const auto* document = document_.document();
    if (document == nullptr)
        fail(ModelProfileStoreError::documentNotReady);
    return *document;
}

const ModelProfile* ModelProfileStore::candidate(const ModelProfileID& id, const ModelProfileDocument* document)
{
    for (const ModelProfile* builtIn :
         {&ModelProfile::builtInSpeechAnalyzer(), &ModelProfile::builtInTranslationSession()})
        if (builtIn->id == id)
            return builtIn;
    return document == nullptr ? nullptr : document->profile(id);
}

ModelProfile ModelProfileStore::storedAfterCommit(const ModelProfile& fallback) const
{
    if (const auto* document = document_.document())
        if (const auto* stored = document->profile(fallback.id))
            return *stored;
    return fallback;
}

// ---- Reads

std::optional<ModelProfile> ModelProfileStore::profile(const ModelProfileID& id) const
{
    runtime::MainThread::assertCurrent();
    const auto* document = document_.document();
    if (document == nullptr)
        return std::nullopt;
    const auto* found = candidate(id, document);
    return found == nullptr ? std::nullopt : std::optional(*found);
}

namespace {

std::vector<ModelProfile> candidates(const ModelProfileDocument& document)
{
    std::vector<ModelProfile> all{ModelProfile::builtInSpeechAnalyzer(), ModelProfile::builtInTranslationSession()};
    all.insert(all.end(), document.profiles.begin(), document.profiles.end());
    return all;
}

bool nameBefore(const ModelProfile& a, const ModelProfile& b)
{
    return platform::text::localizedStandardCompare(a.displayName, b.displayName) == std::weak_ordering::less;
}

}  // namespace

std::vector<ModelProfile> ModelProfileStore::allProfiles() const
{
    runtime::MainThread::assertCurrent();
    const auto* document = document_.document();
    if (document == nullptr)
        return {ModelProfile::builtInSpeechAnalyzer(), ModelProfile::builtInTranslationSession()};
    auto all = candidates(*document);
    std::stable_sort(all.begin(), all.end(), [](const ModelProfile& a, const ModelProfile& b) {
        const auto byName = platform::text::localizedStandardCompare(a.displayName, b.displayName);
        if (byName != std::weak_ordering::equivalent)
            return byName == std::weak_ordering::less;
        return a.id < b.id;
    });
    return all;
}

std::vector<ModelProfile> ModelProfileStore::selectableProfiles(ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    const auto* document = document_.document();
    if (document == nullptr)
        return {};
    std::vector<ModelProfile> kept;
    for (auto& profile : candidates(*document))
        if (descriptors_.providerValidationIssues(profile, stage, true).empty())
            kept.push_back(std::move(profile));
    std::stable_sort(kept.begin(), kept.end(), nameBefore);
    return kept;
}

std::optional<std::pair<bool, std::string>> ModelProfileStore::incompatibilityMessage(const ModelProfileID& id) const
{
    const auto found = profile(id);
    if (!found || found->isBuiltIn || descriptors_.validate(*found).empty())
        return std::nullopt;
    return std::pair{
        true, std::string("此模型設定與目前版本不相容。請重新輸入服務 origin、模型識別與必要憑證後再檢查可用性。")};
}

std::optional<std::string> ModelProfileStore::routeSummary(const ModelProfileID& id) const
{
    const auto found = profile(id);
    if (!found)
        return std::nullopt;
    std::string summary = found->providerID.rawValue + " · ";
    switch (found->executionLocation) {
    case ExecutionLocation::appleOnDevice: summary += "本機內建"; break;
    case ExecutionLocation::localService: summary += "地端服務"; break;
    case ExecutionLocation::cloudService: summary += "雲端服務"; break;
    }
    if (found->endpointOrigin)
        summary += " · " + found->endpointOrigin->host + ":" + std::to_string(found->endpointOrigin->port);
    return summary;
}

}  // namespace velmora::models
