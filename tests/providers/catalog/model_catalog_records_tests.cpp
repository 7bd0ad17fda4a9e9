#include "providers/catalog/model_catalog_records.hpp"
#include "record_fixtures.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

namespace velmora::providers {
namespace {

using models::ModelStage;

ProviderModelRecord modelRecord(const char* model)
{
    ProviderModelRecord record;
    record.providerID = ProviderID{"openai-compatible.v1"};
    record.modelID = model;
    record.candidateStages = {ModelStage::translation};
    record.lastDiscoveredAt = Date{700000000};
    return record;
}

ProviderModelCatalogSnapshot bareSnapshot()
{
    ProviderModelCatalogSnapshot snapshot;
    snapshot.providerID = ProviderID{"openai-compatible.v1"};
    snapshot.records = {modelRecord("a"), modelRecord("b")};
    snapshot.generation = 3;
    snapshot.state = ProviderModelCatalogState::loaded;
    snapshot.fetchedAt = Date{700000001};
    snapshot.validationVersion = "rules-1";
    return snapshot;
}

template <class T>
bool reads(const boost::json::value& value)
{
    try {
        json::decode<T>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(ProviderModelCatalogSnapshot, JSONRoundTripsAndLeavesOutWhatIsAbsent)
{
    const auto bare = bareSnapshot();
    const auto object = fixtures::toObject(bare);
    for (const char* key : {"profileID", "profileRevision", "endpointOrigin", "safeFailure", "sourceVersion", "etag"})
        EXPECT_FALSE(object.contains(key)) << key;
    EXPECT_EQ(fixtures::roundTripped(bare), bare);

    auto full = bare;
    full.profileID = models::ModelProfileID{"c1"};
    full.profileRevision = 2;
    full.endpointOrigin = *ValidatedProviderOrigin::fromURL("https://api.example.com");
    full.state = ProviderModelCatalogState::failed;
    full.safeFailure =
        ProviderCatalogSafeFailure{ModelProviderFailureCode::rateLimited, ModelStage::translation, full.providerID};
    full.sourceVersion = "v9";
    full.etag = "\"abc\"";
    full.records[0].displayName = "A";
    full.records[0].boundaryHint = ProcessingBoundary::publicCloud;
    full.records[0].catalogVersion = "2026-08";
    full.records[0].pricingLookupKey = "a";
    full.records[0].staleness = ProviderModelStaleness::removed;
    full.records[0].validatedCapabilities = {{ModelStage::translation, fixtures::provenTranslation()}};
    EXPECT_EQ(fixtures::roundTripped(full), full);
}

TEST(ProviderModelRecord, StageMapsAreAlternatingArraysAndSetsCountEachStageOnce)
{
    auto record = modelRecord("m");
    record.validatedCapabilities = {{ModelStage::translation, fixtures::provenTranslation()}};
    const auto object = fixtures::toObject(record);
    const auto& capabilities = object.at("validatedCapabilities").as_array();
    ASSERT_EQ(capabilities.size(), 2u);
    EXPECT_EQ(capabilities[0], "translation");
    EXPECT_EQ(json::decode<ProviderStageCapabilityRecord>(capabilities[1]), fixtures::provenTranslation());

    const auto withMember = [&](const char* key, boost::json::value value) {
        auto changed = object;
        changed[key] = std::move(value);
        return boost::json::value(std::move(changed));
    };
    const auto recordB = [] {
        auto b = fixtures::provenTranslation();
        b.modelID = "other";
        return b;
    }();
    const auto a = boost::json::value_from(fixtures::provenTranslation());
    const auto b = boost::json::value_from(recordB);

    EXPECT_FALSE(
        reads<ProviderModelRecord>(withMember("validatedCapabilities", boost::json::object{{"translation", a}})));
    EXPECT_FALSE(reads<ProviderModelRecord>(
        withMember("validatedCapabilities", boost::json::array{"translation", a, "translation"})));
    EXPECT_FALSE(reads<ProviderModelRecord>(withMember("validatedCapabilities", boost::json::array{"summary", a})));
    const auto twice = json::decode<ProviderModelRecord>(
        withMember("validatedCapabilities", boost::json::array{"translation", a, "translation", b}));
    EXPECT_EQ(twice.validatedCapabilities.at(ModelStage::translation), recordB);

    const auto repeated = json::decode<ProviderModelRecord>(
        withMember("candidateStages", boost::json::array{"transcription", "transcription"}));
    EXPECT_EQ(repeated.candidateStages, std::set{ModelStage::transcription});
}

TEST(ProviderModelCatalogSnapshot, UnknownCaseNamesFailTheWholeReadingButValuesAreNotJudged)
{
    const auto snapshot = fixtures::toObject(bareSnapshot());
    auto badState = snapshot;
    badState["state"] = "fetching";
    EXPECT_FALSE(reads<ProviderModelCatalogSnapshot>(badState));
    auto badStaleness = snapshot;
    badStaleness["records"].as_array()[1].as_object()["staleness"] = "gone";
    EXPECT_FALSE(reads<ProviderModelCatalogSnapshot>(badStaleness));
    auto badCode = snapshot;
    badCode["safeFailure"] = boost::json::object{{"code", "oops"}, {"providerID", "x"}};
    EXPECT_FALSE(reads<ProviderModelCatalogSnapshot>(badCode));
    auto stageObject = snapshot;
    stageObject["records"].as_array()[0].as_object()["candidateStages"] = boost::json::object{};
    EXPECT_FALSE(reads<ProviderModelCatalogSnapshot>(stageObject));

    auto odd = snapshot;
    odd["generation"] = -1;
    odd["validationVersion"] = "";
    odd["profileRevision"] = -2;
    odd["records"].as_array()[0].as_object()["modelID"] = "";
    const auto read = json::decode<ProviderModelCatalogSnapshot>(boost::json::value(odd));
    EXPECT_EQ(read.generation, -1);
    EXPECT_EQ(read.profileRevision, -2);
    EXPECT_EQ(read.records[0].modelID, "");
}

TEST(ProviderModelCatalogSnapshot, RecordOrderMattersButStageInsertionOrderDoesNot)
{
    auto reordered = bareSnapshot();
    std::swap(reordered.records[0], reordered.records[1]);
    EXPECT_NE(reordered, bareSnapshot());

    auto forward = modelRecord("m");
    forward.candidateStages.clear();
    forward.candidateStages.insert(ModelStage::transcription);
    forward.candidateStages.insert(ModelStage::translation);
    auto backward = modelRecord("m");
    backward.candidateStages.clear();
    backward.candidateStages.insert(ModelStage::translation);
    backward.candidateStages.insert(ModelStage::transcription);
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(std::hash<ProviderModelRecord>{}(forward), std::hash<ProviderModelRecord>{}(backward));
    EXPECT_EQ(std::hash<ProviderModelCatalogSnapshot>{}(bareSnapshot()),
              std::hash<ProviderModelCatalogSnapshot>{}(bareSnapshot()));
}

TEST(ProviderConnectionReference, JSONRoundTrip)
{
    const auto profile = models::fixtures::cloudProfile("c1");
    const ProviderConnectionReference reference{
        profile.providerID,          profile.id, profile.revision, profile.executionLocation, profile.endpointOrigin,
        profile.stageConfigurations, "rules-1"};
    const auto object = fixtures::toObject(reference);
    EXPECT_TRUE(object.at("stageConfigurations").is_array());
    EXPECT_EQ(fixtures::roundTripped(reference), reference);
    auto withoutOrigin = reference;
    withoutOrigin.endpointOrigin.reset();
    EXPECT_FALSE(fixtures::toObject(withoutOrigin).contains("endpointOrigin"));
    EXPECT_EQ(fixtures::roundTripped(withoutOrigin), withoutOrigin);
}

TEST(ProviderCatalogStoreKey, EveryFieldSeparatesEntries)
{
    const ProviderCatalogStoreKey key{ProviderID{"openai-compatible.v1"}, models::ModelProfileID{"c1"}, 2,
                                      *ValidatedProviderOrigin::fromURL("https://api.example.com"), "rules-1"};
    auto otherRules = key;
    otherRules.validationVersion = "rules-2";
    auto otherRevision = key;
    otherRevision.profileRevision = 3;
    auto noOrigin = key;
    noOrigin.endpointOrigin.reset();
    std::unordered_map<ProviderCatalogStoreKey, int> store{
        {key, 1}, {otherRules, 2}, {otherRevision, 3}, {noOrigin, 4}};
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(store.at(ProviderCatalogStoreKey(key)), 1);
    EXPECT_EQ(store.at(otherRules), 2);
}

}  // namespace
}  // namespace velmora::providers
