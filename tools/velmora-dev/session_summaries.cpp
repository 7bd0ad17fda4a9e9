#include "tools/velmora-dev/session_summaries.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "state/summaries/usage_summaries.hpp"

#include <fmt/format.h>

namespace velmora::dev {

namespace {

using models::ModelStage;

std::string boundaryText(const std::optional<providers::ProcessingBoundary>& boundary)
{
    return boundary ? std::string(json::enumToString(*boundary)) : "nil";
}

std::string dateText(const std::optional<Date>& date) { return date ? formatISO8601(*date) : "nil"; }

void printSelection(const state::ModelSelectionSummary& s, const SummaryLine& line, std::string_view indent)
{
    line(fmt::format("{}[{}] {} | {} | {} | {} | {} | {} | status {}", indent, s.id(), s.displayName,
                     s.providerDisplayName, s.modelID, s.locationSummary, s.boundarySummary, s.languageSummary,
                     s.statusSummary));
    line(fmt::format("{}    boundary {}, default {}, selectable {}, needs revalidation {}", indent,
                     boundaryText(s.processingBoundary), s.isAppleDefault, s.isSelectable,
                     s.needsDirectionRevalidation));
    for (const auto& message : s.compatibilityMessages)
        line(fmt::format("{}    compatibility: {}", indent, message));
    line(fmt::format("{}    accessibilityText: {}", indent, s.accessibilityText()));
}

}  // namespace

void printModelSummaries(const state::AppState& app, const models::ModelProfileStore& store, const SummaryLine& line)
{
    const auto& summaries = app.summaries();
    for (const auto stage : models::allModelStages) {
        line(fmt::format("models: {} ({})", models::toString(stage), models::stageWord(stage)));
        if (const auto selected = summaries.selectedModelSummary(stage)) {
            line("  selected:");
            printSelection(*selected, line, "    ");
        } else {
            line("  selected: nil");
        }
        const auto rows = summaries.modelSelectionSummaries(stage);
        line(fmt::format("  choices: {}", rows.size()));
        for (const auto& row : rows)
            printSelection(row, line, "    ");
        if (const auto active = summaries.activeStageSummary(stage))
            line(fmt::format("  running: [{}] {} rev {} | {} | {} | {} | boundary {}", active->id(),
                             active->profileDisplayName, active->profileRevision, active->providerDisplayName,
                             active->modelID, active->boundarySummary, boundaryText(active->processingBoundary)));
        else
            line("  running: nil");
    }
    line(fmt::format("models: selectionDiffersFromActiveSession = {}", summaries.selectionDiffersFromActiveSession()));

    for (const auto& profile : store.allProfiles()) {
        if (profile.isBuiltIn)
            continue;
        const auto consents = summaries.cloudConsentSummaries(models::ProfileDraft::editing(profile), std::nullopt);
        line(fmt::format("consents of {} ({}): {}", profile.displayName, profile.id.rawValue, consents.size()));
        for (const auto& c : consents)
            line(fmt::format("    {} {} rev {} | {} | {} | {} | data {} | disclosure {} | {} {} | accepted {} | "
                             "committed {}",
                             platform::uuidString(c.consentID), models::toString(c.stage), c.profileRevision,
                             c.providerDisplayName, c.modelID, c.boundarySummary, c.dataClassSummary(),
                             c.disclosureVersion, json::enumToString(c.scope), json::enumToString(c.decision),
                             dateText(c.acceptedAt), formatISO8601(c.committedAt)));
    }

    std::string offered;
    for (const auto& descriptor : summaries.userProviderDescriptors())
        offered += fmt::format("{}{} ({})", offered.empty() ? "" : ", ", descriptor.displayName,
                               descriptor.providerID.rawValue);
    line(fmt::format("providers offered: {}", offered.empty() ? "none" : offered));
    for (const auto& descriptor : summaries.userProviderDescriptors())
        for (const auto stage : models::allModelStages)
            if (const auto message = summaries.providerStageSupportMessage(descriptor.providerID, stage))
                line(fmt::format("    {}: {}", descriptor.providerID.rawValue, *message));
}

void printPriceSummaries(const state::AppState& app, const models::ModelProfileStore& store, const SummaryLine& line)
{
    const auto& model = *app.modelPointer();
    const auto& snapshot = model.pricingSnapshot();
    line(fmt::format("prices: snapshot {}, refreshing {}, failure {}, latest intent {}",
                     snapshot
                         ? fmt::format("{} ({}, data {})", snapshot->identity.commitSHA,
                                       json::enumToString(snapshot->freshness), dateText(snapshot->version.dataDate))
                         : "nil",
                     model.pricingIsRefreshing(),
                     model.pricingRefreshFailure() ? json::enumToString(*model.pricingRefreshFailure()) : "nil",
                     model.latestPricingIntentID() ? std::to_string(*model.latestPricingIntentID()) : "nil"));
    int cards = 0;
    for (const auto& profile : store.allProfiles())
        for (const auto stage : models::allModelStages) {
            const auto card = app.summaries().pricingDisplaySummary(profile, stage);
            if (!card)
                continue;
            ++cards;
            line(fmt::format("  [{}] {} {} | {} | state {} | data {} | refreshed {} | refreshing {}", card->id(),
                             card->providerID.rawValue, card->modelID, profile.displayName,
                             json::enumToString(card->state), dateText(card->dataDate),
                             dateText(card->lastSuccessfulRefreshAt), card->isRefreshing));
            line(fmt::format("      source {}", card->sourceURL));
            for (const auto& row : card->rows)
                line(fmt::format("      [{}] {} = {} USD ({})", row.id(), row.displayLabel(),
                                 usage::decimalText(row.amountUSD), json::enumToString(row.unit)));
        }
    if (cards == 0)
        line("  no price cards: no profile runs a cloud stage");
}

void printUsageSummaries(const state::AppState& app, const SummaryLine& line)
{
    const auto& model = *app.modelPointer();
    const auto& summaries = state::displayedSessionUsageSummaries(model);
    const auto& identities = state::displayedSessionUsageStageIdentities(model);
    const auto cards = state::cloudUsageDisplaySummaries(summaries, identities);
    line(fmt::format("usage ({} session): {} summaries, {} stage identities, {} cards",
                     model.isCapturing() ? "running" : "last", summaries.size(), identities.size(), cards.size()));
    for (const auto& [id, identity] : identities)
        line(fmt::format("  stage {} {} | {} | {} | {} | {}", models::toString(identity.stage),
                         platform::uuidString(id), identity.providerDisplayName, identity.modelID,
                         json::enumToString(identity.executionLocation), identity.boundarySummary));
    for (const auto& card : cards) {
        line(fmt::format("  card {} {} | {} | {} | {} | started {} | ended {} | operations {}, requests {}, retries "
                         "{} | {} | {}",
                         platform::uuidString(card.assignmentID), models::toString(card.stage),
                         card.providerDisplayName, card.modelID, card.boundarySummary, formatISO8601(card.startedAt),
                         dateText(card.endedAt), card.operationCount, card.requestCount, card.retryCount,
                         json::enumToString(card.availability), card.disclaimerVersion));
        for (const auto& entry : card.entries)
            line(fmt::format("      [{}] {} = {} {} ({})", entry.id, entry.metricLabel(),
                             usage::decimalText(entry.value), json::enumToString(entry.unit),
                             json::enumToString(entry.source)));
    }
}

}  // namespace velmora::dev
