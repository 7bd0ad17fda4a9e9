#include "usage/pricing/pricing_catalog_service.hpp"

#include "platform/text/unicode_text.hpp"
#include "usage/records/canonical_json.hpp"

#include <boost/url/parse.hpp>

namespace velmora::usage {

namespace {

using Failure = PricingRefreshFailure;

// "2025-01-31T12:00:00Z" or with a "+hh:mm" zone; no fraction.
std::optional<Date> internetDate(std::string_view text)
{
    const auto digitsAt = [&](std::initializer_list<std::size_t> positions) {
        for (const auto i : positions)
            if (i >= text.size() || text[i] < '0' || text[i] > '9')
                return false;
        return true;
    };
    if (text.size() < 20 || !digitsAt({0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) || text[4] != '-' ||
        text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const std::string_view zone = text.substr(19);
    const bool utc = zone == "Z";
    const bool offset =
        zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digitsAt({20, 21, 23, 24}) && zone[3] == ':';
    if (!utc && !offset)
        return std::nullopt;
    return parseISO8601(text);
}

std::string asciiLower(std::string_view text) { return platform::text::lowercased(text); }

// Any thrown error counts the same; only the failure reason it leads to matters.
struct Answer {
    std::optional<PricingHTTPResponse> response;  // absent: the call threw
};

}  // namespace

PricingCatalogService PricingCatalogService::standard(PricingOrigins origins,
                                                      std::shared_ptr<PricingSnapshotStore> store,
                                                      std::shared_ptr<PricingTransport> transport)
{
    auto source = PricingSourceIdentity::liteLLM(origins);
    return PricingCatalogService{std::move(origins),   std::move(source),       std::move(store),
                                 std::move(transport), LiteLLMPricingDecoder{}, PricingModelAliasTable::builtIn()};
}

std::optional<PricingSourceVersion> PricingCatalogService::parseCommitMetadata(std::string_view body) const
{
    struct Entry {
        std::string sha;
        std::optional<std::string> htmlURL;
        std::optional<Date> date;
    };
    std::optional<Entry> only;
    try {
        const json::NumberTextDocument document(body);
        if (hasRepeatedMemberNames(document.root()))
            return std::nullopt;
        const auto& list = json::asArray(document.root());
        std::vector<Entry> entries;
        for (const auto& element : list) {
            const auto& e = json::asObject(element);
            Entry entry;
            entry.sha = requiredMember<std::string>(e, "sha");
            const auto& commit = json::asObject(requiredValue(e, "commit"));
            const auto& committer = json::asObject(requiredValue(commit, "committer"));
            if (auto date = optionalMember<std::string>(committer, "date")) {
                entry.date = internetDate(*date);
                if (!entry.date)
                    return std::nullopt;
            }
            if (auto url = optionalMember<std::string>(e, "html_url")) {
                if (url->empty() || !boost::urls::parse_uri_reference(*url))
                    return std::nullopt;
                entry.htmlURL = std::move(url);
            }
            entries.push_back(std::move(entry));
        }
        if (entries.size() != 1)
            return std::nullopt;
        only = std::move(entries.front());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!isValidCommitSHA(only->sha))
        return std::nullopt;
    PricingSourceVersion version;
    version.commitSHA = asciiLower(only->sha);
    if (only->htmlURL) {
        // A commit page elsewhere is dropped, not refused; query and fragment are left to validity.
        const auto parsed = boost::urls::parse_uri(*only->htmlURL);
        if (parsed && parsed->scheme() == "https" && parsed->host_address() == origins.web.host) {
            std::string path = parsed->path();
            if (path.size() > 1 && path.back() == '/')
                path.pop_back();
            if (asciiLower(path) == asciiLower("/BerriAI/litellm/commit/" + version.commitSHA))
                version.commitHTMLURL = only->htmlURL;
        }
    }
    version.dataDate = only->date;
    version.dateStatus = only->date ? PricingDateStatus::available : PricingDateStatus::unavailable;
    return version;
}

runtime::Awaitable<PricingRefreshResult> PricingCatalogService::refresh(Date now) const
{
    // The service never throws: any error, cancellation included, ends as a failure reason.
    const auto call = [this](PricingHTTPRequest request) -> runtime::Awaitable<Answer> {
        const std::string url = request.url;
        try {
            auto performing = transport->perform(std::move(request));
            auto response = co_await std::move(performing);
            if (response.finalURL && *response.finalURL != url)
                co_return Answer{};
            co_return Answer{std::move(response)};
        } catch (...) {
            co_return Answer{};
        }
    };
    const auto fail = [this](Failure reason, std::uint64_t generation,
                             std::optional<PricingSnapshot> atStart) -> runtime::Awaitable<PricingRefreshResult> {
        std::optional<PricingSnapshot> retained;
        try {
            auto reading = store->currentGeneration();
            const std::uint64_t current = co_await std::move(reading);
            if (current == generation) {
                auto marking = store->markStale();
                retained = co_await std::move(marking);
                if (!retained)
                    retained = std::move(atStart);
            } else {
                auto snapshotReading = store->snapshot();
                retained = co_await std::move(snapshotReading);
            }
        } catch (...) {
            retained = std::move(atStart);
        }
        co_return PricingRefreshResult::failed(reason, std::move(retained));
    };
    // A 304 is trusted only when there is a stored snapshot to confirm.
    const auto confirm = [this,
                          &fail](Date when, std::optional<std::string> tag, std::uint64_t generation,
                                 std::optional<PricingSnapshot> atStart) -> runtime::Awaitable<PricingRefreshResult> {
        std::optional<PricingSnapshot> confirmed;
        try {
            auto confirming = store->confirmNotModified(when, std::move(tag));
            confirmed = co_await std::move(confirming);
        } catch (...) {
        }
        if (confirmed)
            co_return PricingRefreshResult::notModified(std::move(*confirmed));
        auto failing = fail(Failure::notModifiedWithoutValidSnapshot, generation, std::move(atStart));
        co_return co_await std::move(failing);
    };

    std::uint64_t generation = 0;
    std::optional<PricingSnapshot> current;
    try {
        auto reserving = store->reserveGenerationWithSnapshot();
        std::tie(generation, current) = co_await std::move(reserving);
    } catch (...) {
        co_return PricingRefreshResult::failed(Failure::metadataUnavailable, std::nullopt);
    }

    // Commit metadata.
    std::optional<std::string> metadataTag = current ? current->metadataETag : std::nullopt;
    std::optional<PricingSourceVersion> version;
    std::optional<std::string> metadataAnswerTag;
    for (bool repeated = false;; repeated = true) {
        PricingHTTPRequest request{PricingHTTPRequestKind::metadata(), source.commitsAPI,
                                   repeated ? std::nullopt : metadataTag};
        auto calling = call(std::move(request));
        auto answer = co_await std::move(calling);
        if (!answer.response) {
            auto failing = fail(Failure::metadataUnavailable, generation, current);
            co_return co_await std::move(failing);
        }
        const auto& response = *answer.response;
        if (response.statusCode == 304) {
            if (current || repeated) {
                auto confirming = confirm(now, response.eTag, generation, current);
                co_return co_await std::move(confirming);
            }
            continue;  // nothing to confirm: ask once more without a condition
        }
        if (response.statusCode == 200 && static_cast<std::int64_t>(response.body.size()) <= pricingMetadataBodyCap)
            version = parseCommitMetadata(response.body);
        if (!version) {
            auto failing = fail(Failure::invalidMetadata, generation, current);
            co_return co_await std::move(failing);
        }
        metadataAnswerTag = response.eTag;
        break;
    }

    // The price file at that commit; conditional only on a snapshot pinned to the same commit.
    const bool sameCommit = current && current->identity.commitSHA == version->commitSHA;
    const std::optional<std::string> payloadTag = sameCommit ? current->payloadETag : std::nullopt;
    const std::string payloadURL = source.payloadURL(origins, version->commitSHA);
    std::optional<PricingHTTPResponse> payload;
    for (bool repeated = false;; repeated = true) {
        PricingHTTPRequest request{PricingHTTPRequestKind::payload(version->commitSHA), payloadURL,
                                   repeated ? std::nullopt : payloadTag};
        auto calling = call(std::move(request));
        auto answer = co_await std::move(calling);
        if (!answer.response) {
            auto failing = fail(Failure::payloadUnavailable, generation, current);
            co_return co_await std::move(failing);
        }
        if (answer.response->statusCode == 304) {
            if (!repeated && sameCommit) {
                auto confirming = confirm(now, metadataAnswerTag, generation, current);
                co_return co_await std::move(confirming);
            }
            if (repeated) {
                auto failing = fail(Failure::notModifiedWithoutValidSnapshot, generation, current);
                co_return co_await std::move(failing);
            }
            continue;
        }
        if (answer.response->statusCode != 200) {
            auto failing = fail(Failure::payloadUnavailable, generation, current);
            co_return co_await std::move(failing);
        }
        payload = std::move(answer.response);
        break;
    }

    std::optional<std::vector<PricingModelPrice>> records;
    try {
        records = decoder.decode(payload->body);
    } catch (...) {
    }
    if (!records) {
        auto failing = fail(Failure::payloadRejected, generation, current);
        co_return co_await std::move(failing);
    }
    PricingSnapshot candidate;
    candidate.identity = PricingSnapshotIdentity{source, version->commitSHA};
    candidate.version = *version;
    candidate.records = std::move(*records);
    candidate.generation = generation;
    candidate.fetchedAt = now;
    candidate.lastSuccessfulRefreshAt = now;
    candidate.metadataETag = metadataAnswerTag;
    candidate.payloadETag = payload->eTag;
    candidate.freshness = PricingSnapshotFreshness::fresh;

    PricingPublishOutcome outcome = PricingPublishOutcome::persistFailed;
    try {
        auto publishing = store->publish(candidate, generation);
        outcome = co_await std::move(publishing);
    } catch (...) {
    }
    switch (outcome) {
    case PricingPublishOutcome::published: co_return PricingRefreshResult::published(std::move(candidate));
    case PricingPublishOutcome::superseded:
    case PricingPublishOutcome::olderThanCurrent: {
        // Overtaken or older: the store's snapshot stays as it is, not marked stale.
        std::optional<PricingSnapshot> held;
        try {
            auto reading = store->snapshot();
            held = co_await std::move(reading);
        } catch (...) {
        }
        co_return PricingRefreshResult::failed(Failure::candidateOlderThanCurrent, std::move(held));
    }
    case PricingPublishOutcome::invalid:
    case PricingPublishOutcome::persistFailed: break;
    }
    auto failing = fail(Failure::payloadRejected, generation, current);
    co_return co_await std::move(failing);
}

}  // namespace velmora::usage
