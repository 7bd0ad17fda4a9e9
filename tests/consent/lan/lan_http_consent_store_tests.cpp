#include "consent/lan/lan_http_consent_store.hpp"
#include "platform/files/files.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

namespace velmora::consent {
namespace {

using Code = LANHTTPConsentStoreErrorCode;
using providers::ValidatedProviderOrigin;

platform::Uuid uuid(unsigned char first, unsigned char last = 1)
{
    platform::Uuid id{};
    id.data[0] = first;
    id.data[15] = last;
    return id;
}

ValidatedProviderOrigin origin(const char* url) { return *ValidatedProviderOrigin::fromURL(url); }

const ValidatedProviderOrigin lanService = origin("http://192.168.1.20:8080");

LANHTTPConsent consent(platform::Uuid id = uuid(0x70), ValidatedProviderOrigin endpoint = lanService,
                       Date acceptedAt = Date{100})
{
    return {id, std::move(endpoint), acceptedAt, "1", std::nullopt};
}

class LANHTTPConsentStoreTest : public testing::Test {
protected:
    std::optional<std::string> storedBytes() const
    {
        const auto value = defaults->value(LANHTTPConsentStore::defaultsKey.name);
        if (!value)
            return std::nullopt;
        if (const auto* data = std::get_if<defaults::Data>(&*value))
            return data->bytes;
        return "<not data>";
    }

    void storeDocument(std::string_view text)
    {
        ASSERT_TRUE(defaults::DefaultsEntry(*defaults, LANHTTPConsentStore::defaultsKey)
                        .write(defaults::Data{std::string(text)}));
    }

    Code codeOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const LANHTTPConsentStoreError& error) {
            return error.code();
        }
        ADD_FAILURE() << "no LANHTTPConsentStoreError thrown";
        return Code::consentNotFound;
    }

    TempDir folder;
    std::unique_ptr<defaults::UserDefaults> defaults =
        std::make_unique<defaults::UserDefaults>(folder.path() / "defaults.json");
    LANHTTPConsentStore store{*defaults};
};

TEST_F(LANHTTPConsentStoreTest, FirstRecordingWritesTheVersionedDocument)
{
    EXPECT_FALSE(store.hasActiveConsent(lanService, "1", Date{200}));
    EXPECT_EQ(storedBytes(), std::nullopt) << "a question writes nothing";

    store.recordConsent(consent());
    EXPECT_EQ(storedBytes(),
              R"({"schemaVersion":1,"records":[{"id":"70000000-0000-0000-0000-000000000001","endpointIdentity":)"
              R"({"scheme":"http","host":"192.168.1.20","port":8080},"acceptedAt":1E2,"policyVersion":"1"}]})");
    EXPECT_TRUE(store.hasActiveConsent(lanService, "1", Date{200}));

    // A fresh defaults object over the same file, as after a restart.
    defaults = std::make_unique<defaults::UserDefaults>(folder.path() / "defaults.json");
    LANHTTPConsentStore restarted(*defaults);
    EXPECT_TRUE(restarted.hasActiveConsent(lanService, "1", Date{200}));
}

struct UnreadableCase {
    const char* name;
    std::string document;
};
void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

std::string record(const char* id, const char* scheme, const char* host, const char* policy = "1")
{
    return std::string(R"({"id":")") + id + R"(","endpointIdentity":{"scheme":")" + scheme + R"(","host":")" + host +
        R"(","port":8080},"acceptedAt":100,"policyVersion":")" + policy + R"("})";
}

std::string document(const std::string& records, const char* version = "1")
{
    return std::string(R"({"schemaVersion":)") + version + R"(,"records":[)" + records + "]}";
}

const char* const goodID = "70000000-0000-0000-0000-000000000001";

class UnreadableDocumentTest : public LANHTTPConsentStoreTest, public testing::WithParamInterface<UnreadableCase> { };

TEST_P(UnreadableDocumentTest, AnswersFalseRefusesRecordingsAndStaysUntouched)
{
    storeDocument(GetParam().document);
    EXPECT_FALSE(store.hasActiveConsent(lanService, "1", Date{200}));
    EXPECT_EQ(codeOf([&] { store.recordConsent(consent(uuid(0x71))); }), Code::corruptStore);
    EXPECT_EQ(storedBytes(), GetParam().document);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, UnreadableDocumentTest,
    testing::Values(
        UnreadableCase{"newerSchema", document(record(goodID, "http", "192.168.1.20"), "2")},
        UnreadableCase{"schemaZero", document(record(goodID, "http", "192.168.1.20"), "0")},
        UnreadableCase{"schemaAsText", document(record(goodID, "http", "192.168.1.20"), R"("1")")},
        UnreadableCase{"noRecords", R"({"schemaVersion":1})"}, UnreadableCase{"notJSON", "{\"schemaVersion\":1,"},
        UnreadableCase{"duplicateID",
                       document(record(goodID, "http", "192.168.1.20") + "," + record(goodID, "http", "10.0.0.5"))},
        UnreadableCase{"nilID", document(record("00000000-0000-0000-0000-000000000000", "http", "192.168.1.20"))},
        UnreadableCase{"oneHTTPSRecordAmongGoodOnes",
                       document(record("70000000-0000-0000-0000-000000000002", "http", "10.0.0.5") + "," +
                                record(goodID, "https", "192.168.1.20"))},
        UnreadableCase{"loopbackHost", document(record(goodID, "http", "127.0.0.1"))},
        UnreadableCase{"publicHost", document(record(goodID, "http", "8.8.8.8"))},
        UnreadableCase{"emptyPolicyVersion", document(record(goodID, "http", "192.168.1.20", ""))},
        UnreadableCase{"originNotCanonical", document(record(goodID, "http", "192.168.001.020"))},
        UnreadableCase{"idNotAUUID", document(record("70000000", "http", "192.168.1.20"))}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LANHTTPConsentStoreTest, ValueOfAnotherTypeUnderTheKeyIsNeverOverwritten)
{
    ASSERT_TRUE(defaults->set(LANHTTPConsentStore::defaultsKey.name,
                              std::string(document(record(goodID, "http", "192.168.1.20")))));
    EXPECT_FALSE(store.hasActiveConsent(lanService, "1", Date{200}));
    EXPECT_EQ(codeOf([&] { store.recordConsent(consent(uuid(0x71))); }), Code::corruptStore);
    EXPECT_EQ(storedBytes(), "<not data>");
}

// An entry the settings cannot decode is stored content all the same, not "no consents yet".
TEST(LANHTTPConsentStoreOverDamagedSettings, AnEntryTheSettingsCannotDecodeIsNeverOverwritten)
{
    TempDir folder;
    const auto file = folder.path() / "defaults.json";
    const std::string damaged = R"({"modelProviderLANHTTPConsentStore.v1":{"type":"data","value":"e30=!"}})";
    ASSERT_TRUE(files::writeFileAtomically(file, damaged));
    defaults::UserDefaults defaults(file);
    LANHTTPConsentStore store(defaults);
    EXPECT_FALSE(store.hasActiveConsent(lanService, "1", Date{200}));
    try {
        store.recordConsent(consent());
        ADD_FAILURE() << "recorded over the damaged entry";
    } catch (const LANHTTPConsentStoreError& error) {
        EXPECT_EQ(error.code(), Code::corruptStore);
    }
    EXPECT_EQ(files::readFile(file).value_or(""), damaged);
}

TEST_F(LANHTTPConsentStoreTest, AnswersOnlyForTheExactOriginPolicyAndTime)
{
    auto spaced = consent(uuid(0x72), origin("http://10.0.0.5:11434"));
    spaced.policyVersion = " 1";
    auto revoked = consent(uuid(0x73), origin("http://[fd12::1]:8080"));
    revoked.revokedAt = Date{500};
    store.recordConsent(consent());
    store.recordConsent(spaced);
    store.recordConsent(revoked);

    const struct {
        const char* name;
        ValidatedProviderOrigin origin;
        const char* version;
        Date at;
        bool expected;
    } questions[] = {
        {"the consented endpoint", lanService, "1", Date{100}, true},
        {"other port", origin("http://192.168.1.20:8081"), "1", Date{200}, false},
        {"https", origin("https://192.168.1.20:8080"), "1", Date{200}, false},
        {"neighbouring host", origin("http://192.168.1.21:8080"), "1", Date{200}, false},
        {"other policy version", lanService, "2", Date{200}, false},
        {"before the acceptance", lanService, "1", Date{99}, false},
        {"stored version with a leading space", origin("http://10.0.0.5:11434"), "1", Date{200}, false},
        {"asked with that same spaced version", origin("http://10.0.0.5:11434"), " 1", Date{200}, true},
        {"before the revocation", origin("http://[fd12::1]:8080"), "1", Date{499}, true},
        {"at the revocation", origin("http://[fd12::1]:8080"), "1", Date{500}, false},
    };
    for (const auto& q : questions)
        EXPECT_EQ(store.hasActiveConsent(q.origin, q.version, q.at), q.expected) << q.name;
}

TEST_F(LANHTTPConsentStoreTest, RecordingsAccumulateSortedByIdAndReplaceOnlyTheSameId)
{
    const auto later = consent(uuid(0x10), lanService, Date{300});
    const auto earlier = consent(uuid(0xA0), lanService, Date{100});
    store.recordConsent(earlier);
    store.recordConsent(later);
    store.recordConsent(later);

    const auto written = json::parse(*storedBytes()).as_object().at("records").as_array();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].as_object().at("id"), "10000000-0000-0000-0000-000000000001");
    EXPECT_EQ(written[1].as_object().at("id"), "A0000000-0000-0000-0000-000000000001");
    EXPECT_TRUE(store.hasActiveConsent(lanService, "1", Date{150})) << "the earlier acceptance still counts";
}

TEST_F(LANHTTPConsentStoreTest, OnlyPlainHTTPToAPrivateLiteralWithAnIdCanBeRecorded)
{
    auto blank = consent(uuid(0x74));
    blank.policyVersion = " ";
    auto infinite = consent(uuid(0x75));
    infinite.acceptedAt = Date{std::numeric_limits<double>::infinity()};
    const struct {
        const char* name;
        LANHTTPConsent consent;
    } refused[] = {
        {"https", consent(uuid(0x76), origin("https://10.0.0.5"))},
        {"loopback", consent(uuid(0x77), origin("http://127.0.0.1:8080"))},
        {"nil id", consent(platform::nilUuid, origin("http://[fe80::1]:8080"))},
        {"host name", consent(uuid(0x78), origin("http://nas.local:8080"))},
        {"blank policy version", blank},
        {"infinite acceptance", infinite},
    };
    for (const auto& c : refused)
        EXPECT_EQ(codeOf([&] { store.recordConsent(c.consent); }), Code::invalidRecord) << c.name;
    EXPECT_EQ(storedBytes(), std::nullopt);

    store.recordConsent(consent(uuid(0x79), origin("http://[fe80::1]:8080")));
    store.recordConsent(consent(uuid(0x7A), origin("http://[fd12::1]:8080")));
    EXPECT_TRUE(store.hasActiveConsent(origin("http://[fe80::1]:8080"), "1", Date{100}));
}

TEST_F(LANHTTPConsentStoreTest, FailedWriteIsReportedAndLeavesTheStoredConsents)
{
    store.recordConsent(consent());
    const auto before = storedBytes();
    defaults::UserDefaults failing(
        folder.path() / "defaults.json",
        defaults::UserDefaults::Options{
            .writer = [](const std::filesystem::path&, std::string_view) -> std::expected<void, std::error_code> {
                return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
            }});
    LANHTTPConsentStore onFullDisk(failing);
    EXPECT_EQ(codeOf([&] { onFullDisk.recordConsent(consent(uuid(0x7B), origin("http://10.0.0.9:80"))); }),
              Code::persistenceFailure);
    EXPECT_FALSE(onFullDisk.hasActiveConsent(origin("http://10.0.0.9:80"), "1", Date{200})) << "reported as stored";
    EXPECT_TRUE(onFullDisk.hasActiveConsent(lanService, "1", Date{200}));
    EXPECT_EQ(storedBytes(), before);
}

TEST_F(LANHTTPConsentStoreTest, EveryInstanceOverTheDefaultsSeesTheLatestRecording)
{
    LANHTTPConsentStore transport(*defaults);
    EXPECT_FALSE(transport.hasActiveConsent(lanService, "1", Date{200}));
    store.recordConsent(consent());
    EXPECT_TRUE(transport.hasActiveConsent(lanService, "1", Date{200}));
}

TEST_F(LANHTTPConsentStoreTest, AcceptingTheRiskRecordsANewConsentOrRefusesTheEndpoint)
{
    const auto recorded = recordLANHTTPConsent(store, lanService, currentLANHTTPPolicyVersion, Date{400});
    EXPECT_NE(recorded.id, platform::nilUuid);
    EXPECT_EQ(recorded.acceptedAt, Date{400});
    EXPECT_EQ(recorded.revokedAt, std::nullopt);
    EXPECT_TRUE(store.hasActiveConsent(lanService, "1", Date{400}));
    EXPECT_NE(recordLANHTTPConsent(store, lanService, "1", Date{401}).id, recorded.id);

    for (const char* url : {"http://127.0.0.1:11434", "https://192.168.1.20", "http://example.com"})
        EXPECT_EQ(codeOf([&] { recordLANHTTPConsent(store, origin(url), "1", Date{400}); }), Code::invalidEndpoint)
            << url;
    EXPECT_EQ(codeOf([&] { recordLANHTTPConsent(store, lanService, "", Date{400}); }), Code::invalidEndpoint);
}

}  // namespace
}  // namespace velmora::consent
