#include "models/store/store_fixture.hpp"

namespace velmora::models::testing {
namespace {

std::int64_t storedVersion(const std::string& bytes)
{
    return boost::json::parse(bytes).at("schemaVersion").as_int64();
}

TEST_F(StoreTest, FirstStartWritesAFreshDocumentAndPublishesIt)
{
    now = Date{818031234.567891};
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::missing);
    ASSERT_TRUE(store->document().isReady());
    EXPECT_EQ(readyDocument(), ModelProfileDocument::fresh(now));
    const auto states = publishedUntilClosed();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(*states[0].document(), ModelProfileDocument::fresh(now));

    reopenDefaults();
    const auto stored = defaults::readEntry(*defaults, ModelProfileStore::defaultsKey).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(boost::json::value_to<ModelProfileDocument>(boost::json::parse(stored->bytes)),
              ModelProfileDocument::fresh(now));
}

// Only nothing under the key is nothing stored: a value of another type is unreadable content,
// left as it was, and a string's text still names the profiles it holds.
TEST_F(StoreTest, AValueOfAnotherTypeUnderTheKeyIsCorruptAndNeverWrittenOver)
{
    struct Case {
        const char* name;
        defaults::Value value;
        std::vector<std::string> recoveredNames;
    };
    const Case cases[] = {
        {"the document as a string",
         std::string(documentBytes(documentWith({fixtures::localProfile("p1", "家用伺服器")}))),
         {"家用伺服器"}},
        {"text", std::string("hello"), {}},
        {"an integer", std::int64_t{3}, {}},
        {"a boolean", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeValue(c.value);
        const auto before = fileBytes();
        writes = 0;
        reopenDefaults();
        load();
        EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::corrupt);
        EXPECT_EQ(store->recoveryMetadata().userMessage, corruptDocumentMessage);
        std::vector<std::string> recovered;
        for (const auto& profile : store->recoveryMetadata().profiles)
            recovered.push_back(profile.displayName);
        EXPECT_EQ(recovered, c.recoveredNames);
        EXPECT_EQ(writes, 0);
        EXPECT_EQ(fileBytes(), before);
    }
}

// An entry the settings store cannot decode (here one damaged base64 character) is stored content
// all the same: the document is corrupt, left byte for byte, and only an explicit restore
// replaces it, after the old text is kept aside.
TEST_F(StoreTest, AnUndecodableEntryIsCorruptUntilARestoreKeepsItAside)
{
    const std::string damaged =
        R"({"modelProviderProfileDocument.v1":{"type":"data","value":"eyJzY2hlbWFWZXJzaW9uIjoxfQ=!"}})";
    ASSERT_TRUE(files::writeFileAtomically(defaultsFile(), damaged));
    reopenDefaults();
    writes = 0;
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::corrupt);
    EXPECT_EQ(store->recoveryMetadata().userMessage, corruptDocumentMessage);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(fileBytes(), damaged);

    store->resetToDefaultDocument();
    EXPECT_TRUE(store->document().isReady());
    auto aside = defaultsFile();
    aside += ".unreadable";
    EXPECT_EQ(files::readFile(aside).value_or(""), damaged);
    reopenDefaults();
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::valid);
}

// A document stored as text reads as unreadable, so a restore keeps it aside before the data
// replaces it, as it does an undecodable entry.
TEST_F(StoreTest, ARestoreKeepsADocumentOfAnotherTypeAside)
{
    storeValue(std::string(documentBytes(documentWith({fixtures::localProfile("p1", "家用伺服器")}))));
    const auto before = fileBytes();
    reopenDefaults();
    load();
    ASSERT_EQ(store->loadStatus(), ModelProfileLoadStatus::corrupt);
    store->resetToDefaultDocument();
    auto aside = defaultsFile();
    aside += ".unreadable";
    EXPECT_EQ(files::readFile(aside).value_or(""), before);
}

// Settings that do not parse at all are no absent document: the store shows it unreadable, with
// its restore, and writes no fresh document over the file.
TEST_F(StoreTest, SettingsThatDoNotParseShowTheDocumentUnreadable)
{
    const std::string cut = R"({"modelProviderProfileDocument.v1":{"type":"data","value":"eyJzY2hl)";
    ASSERT_TRUE(files::writeFileAtomically(defaultsFile(), cut));
    reopenDefaults();
    writes = 0;
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::corrupt);
    EXPECT_EQ(store->recoveryMetadata().userMessage, corruptDocumentMessage);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(fileBytes(), cut);
}

// Members this version does not know, as a later version may add, survive its writes: the
// migration at a start and every commit.
TEST_F(StoreTest, MembersOfOtherNamesAreWrittenBackUnchanged)
{
    const boost::json::object later{{"syncState", {{"device", "書房"}, {"generation", 12}, {"peers", {1, 2.5}}}},
                                    {"writtenBy", "a later version"}};
    auto stored = boost::json::value_from(documentWith({fixtures::localProfile("p1")}, 2)).as_object();
    for (const auto& member : later)
        stored[member.key()] = member.value();
    storeValue(defaults::Data{boost::json::serialize(stored)});
    const auto storedMembers = [&] {
        reopenDefaults();
        auto object = boost::json::parse(defaults::readEntry(*defaults, ModelProfileStore::defaultsKey).value()->bytes)
                          .as_object();
        boost::json::object others;
        for (const auto& member : later)
            if (const auto* value = object.if_contains(member.key()))
                others[member.key()] = *value;
        return others;
    };

    load();
    ASSERT_EQ(persisted.size(), 1u);  // raised to the current version
    EXPECT_EQ(boost::json::serialize(storedMembers()), boost::json::serialize(later));
    load();
    store->setSelection(ModelProfileID{"p1"}, ModelStage::translation);
    EXPECT_EQ(persisted.size(), 2u);
    EXPECT_EQ(boost::json::serialize(storedMembers()), boost::json::serialize(later));
}

TEST_F(StoreTest, OlderDocumentsAreRaisedAndWrittenBackCurrentOnesAreLeftAlone)
{
    auto profile = fixtures::localProfile("p1");
    storeDocument(documentWith({profile}, 2));
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::valid);
    EXPECT_EQ(readyDocument().schemaVersion, 3);
    reopenDefaults();
    EXPECT_EQ(storedVersion(defaults::readEntry(*defaults, ModelProfileStore::defaultsKey).value()->bytes), 3);

    // Written by this version and needing nothing: not written at all.
    const auto before = fileBytes();
    writes = 0;
    reopenDefaults();
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::valid);
    EXPECT_EQ(writes, 0);
    EXPECT_TRUE(persisted.size() == 1u);  // only the earlier migration
    EXPECT_EQ(fileBytes(), before);
}

TEST_F(StoreTest, MissingCapabilitiesAreCompletedAndWrittenBack)
{
    auto profile = fixtures::localProfile("p1");
    profile.stageConfigurations.at(ModelStage::translation).languageCapability.reset();
    storeDocument(documentWith({profile}));
    load();
    ASSERT_TRUE(store->document().isReady());
    const auto completed =
        readyDocument().profiles[0].stageConfigurations.at(ModelStage::translation).languageCapability;
    EXPECT_EQ(completed, ModelLanguageCapability::enumeratedPairs({{{"en"}, {"zh-Hant"}}}));
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0], readyDocument());
}

struct UnusableCase {
    const char* name;
    std::string bytes;
    ModelProfileLoadStatus status;
};

// What a start must never write over: the stored bytes stay byte for byte, and so does the
// whole defaults file.
TEST_F(StoreTest, UnusableOrNewerDocumentsAreNeverWrittenOverByAStart)
{
    auto withMember = [](const char* key, boost::json::value value) {
        auto object = boost::json::value_from(documentWith({fixtures::localProfile("p1")})).as_object();
        object[key] = std::move(value);
        return boost::json::serialize(object);
    };
    auto deepSecret = boost::json::value_from(documentWith({fixtures::localProfile("p1")})).as_object();
    deepSecret["profiles"].as_array()[0].as_object()["stageNotes"] = boost::json::object{{"API_Key", "sk-123"}};
    auto version1WithoutRecords = boost::json::value_from(documentWith({}, 1)).as_object();
    version1WithoutRecords.erase("availabilityRecords");
    auto negative = boost::json::value_from(documentWith({}, 3)).as_object();
    negative["schemaVersion"] = -1;

    const UnusableCase cases[] = {
        {"newer version", withMember("schemaVersion", 5), ModelProfileLoadStatus::unsupportedNewer},
        {"newer version that would not decode", R"({"schemaVersion":7,"profiles":"?"})",
         ModelProfileLoadStatus::unsupportedNewer},
        {"credential member deep inside", boost::json::serialize(deepSecret), ModelProfileLoadStatus::corrupt},
        {"content member", withMember("sourceText", "hello"), ModelProfileLoadStatus::corrupt},
        {"not JSON", "{profiles: nope", ModelProfileLoadStatus::corrupt},
        {"fractional version", withMember("schemaVersion", 2.5), ModelProfileLoadStatus::corrupt},
        {"version too large for an integer", R"({"schemaVersion":1e300,"profiles":[]})",
         ModelProfileLoadStatus::corrupt},
        {"negative version", boost::json::serialize(negative), ModelProfileLoadStatus::corrupt},
        {"version 1 without availability records", boost::json::serialize(version1WithoutRecords),
         ModelProfileLoadStatus::corrupt},
        {"version as a string", withMember("schemaVersion", "3"), ModelProfileLoadStatus::corrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeValue(defaults::Data{c.bytes});
        const auto before = fileBytes();
        writes = 0;
        reopenDefaults();
        load();
        EXPECT_EQ(store->loadStatus(), c.status);
        expectStoreError(ModelProfileStoreError::documentNotReady, [&] {
            store->setSelection(ModelProfile::builtInSpeechAnalyzer().id, ModelStage::transcription);
        });
        EXPECT_EQ(writes, 0);
        EXPECT_EQ(fileBytes(), before);
        reopenDefaults();
        EXPECT_EQ(defaults::readEntry(*defaults, ModelProfileStore::defaultsKey).value(), (defaults::Data{c.bytes}));
    }
}

TEST_F(StoreTest, ANewerDocumentKeepsItsVersionAndTellsTheUser)
{
    storeValue(defaults::Data{R"({"schemaVersion":5,"profiles":[{"id":"p1","displayName":"舊服務"}]})"});
    load();
    const auto* newer = std::get_if<ModelProfileDocumentState::UnsupportedNewer>(&store->document().value);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->schemaVersion, 5);
    EXPECT_EQ(store->recoveryMetadata().userMessage, newerDocumentMessage);
    ASSERT_EQ(store->recoveryMetadata().profiles.size(), 1u);
    EXPECT_EQ(store->recoveryMetadata().profiles[0].displayName, "舊服務");
}

TEST_F(StoreTest, ACorruptDocumentNamesWhatCouldBeRead)
{
    storeValue(defaults::Data{"\x01not json"});
    load();
    EXPECT_TRUE(std::holds_alternative<ModelProfileDocumentState::Corrupt>(store->document().value));
    EXPECT_EQ(store->recoveryMetadata(), (ModelProfileRecoveryMetadata{{}, std::string(corruptDocumentMessage)}));
    EXPECT_FALSE(store->profile(ModelProfile::builtInSpeechAnalyzer().id).has_value());
    EXPECT_EQ(store->allProfiles().size(), 2u);
    EXPECT_TRUE(store->selectableProfiles(ModelStage::transcription).empty());
}

TEST_F(StoreTest, AMigrationThatCannotBeWrittenLeavesTheOlderDocumentForTheNextStart)
{
    storeDocument(documentWith({fixtures::localProfile("p1")}, 1));
    const auto before = fileBytes();
    failWrites = true;
    reopenDefaults();
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::corrupt);
    EXPECT_EQ(fileBytes(), before);

    failWrites = false;
    reopenDefaults();
    load();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::valid);
}

TEST_F(StoreTest, AFreshDocumentThatCannotBeWrittenIsNeitherKeptNorPublished)
{
    failWrites = true;
    open();
    expectStoreError(ModelProfileStoreError::encodingFailed, [&] { store->loadDocument(); });
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::notLoaded);
    EXPECT_FALSE(store->document().isReady());
    EXPECT_TRUE(publishedUntilClosed().empty());
}

TEST_F(StoreTest, ACommitIsWrittenBeforeItIsPublishedAndPublishedOnce)
{
    loadWith(documentWith({fixtures::localProfile("p1")}));
    persisted.clear();
    publishedWhenWritten.clear();
    now = Date{7000};
    store->setSelection(ModelProfileID{"p1"}, ModelStage::translation);
    ASSERT_EQ(persisted.size(), 1u);
    // When the write happened, readers still saw the earlier document.
    ASSERT_TRUE(publishedWhenWritten[0].has_value());
    EXPECT_EQ(publishedWhenWritten[0]->stageSelections, StageSelections::appleDefault());
    EXPECT_EQ(readyDocument().updatedAt, Date{7000});
    EXPECT_EQ(readyDocument().schemaVersion, 3);
    const auto states = publishedUntilClosed();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].document()->stageSelections.translationProfileID, ModelProfileID{"p1"});
}

TEST_F(StoreTest, AFailedCommitChangesNothingAnywhere)
{
    loadWith(documentWith({fixtures::localProfile("p1")}));
    const auto before = fileBytes();
    const auto document = readyDocument();

    // Refused by validation: nothing is written.
    auto invalid = document;
    invalid.availabilityRecords.push_back(
        checkedRecord(fixtures::localProfile("gone"), ModelStage::translation, AvailabilityStatus::unavailable));
    expectStoreError(ModelProfileStoreError::documentInvalid, [&] { store->commitTransaction({invalid}); });

    // The write to the defaults fails: reported, and the user never sees a state that a restart
    // would lose.
    failWrites = true;
    expectStoreError(ModelProfileStoreError::encodingFailed,
                     [&] { store->setSelection(ModelProfileID{"p1"}, ModelStage::translation); });
    expectStoreError(ModelProfileStoreError::encodingFailed, [&] { store->resetToDefaultDocument(); });

    EXPECT_EQ(readyDocument(), document);
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::valid);
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(publishedUntilClosed().size(), 1u);
}

TEST_F(StoreTest, ResetReplacesEvenANewerDocument)
{
    storeValue(defaults::Data{R"({"schemaVersion":9})"});
    load();
    store->resetToDefaultDocument();
    EXPECT_EQ(store->loadStatus(), ModelProfileLoadStatus::valid);
    EXPECT_EQ(store->recoveryMetadata(), ModelProfileRecoveryMetadata::empty());
    EXPECT_EQ(readyDocument(), ModelProfileDocument::fresh(now));
    reopenDefaults();
    EXPECT_EQ(storedVersion(defaults::readEntry(*defaults, ModelProfileStore::defaultsKey).value()->bytes), 3);
}

}  // namespace
}  // namespace velmora::models::testing
