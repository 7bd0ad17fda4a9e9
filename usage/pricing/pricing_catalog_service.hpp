// One refresh of the reference price snapshot: ask for the newest commit of the price file,
// download the file pinned to that commit, decode it and offer the candidate to the store, which
// publishes it only for the newest refresh and never over a newer snapshot. Both requests are
// conditional on the stored entity tags, so an unchanged table costs one or two small answers.
//
// An immutable value; a refresh runs in the caller's task and enters the store once per operation.
#pragma once

#include "usage/pricing/pricing_aliases.hpp"
#include "usage/pricing/pricing_decoder.hpp"
#include "usage/pricing/pricing_snapshot_store.hpp"
#include "usage/pricing/pricing_transport.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace velmora::usage {

struct PricingCatalogService {
    PricingOrigins origins;
    PricingSourceIdentity source;
    std::shared_ptr<PricingSnapshotStore> store;
    std::shared_ptr<PricingTransport> transport;
    LiteLLMPricingDecoder decoder;
    PricingModelAliasTable aliases;  // held for the price displays; no refresh step reads it

    // The application's service over its store and transport: the LiteLLM source, the standard
    // decoder limits and the built-in alias table.
    static PricingCatalogService standard(PricingOrigins origins, std::shared_ptr<PricingSnapshotStore> store,
                                          std::shared_ptr<PricingTransport> transport);

    // Published, not modified or failed (with the snapshot still held); never throws.
    runtime::Awaitable<PricingRefreshResult> refresh(Date now) const;

    // The version a commit metadata answer names, or nothing when it is not exactly one valid commit.
    std::optional<PricingSourceVersion> parseCommitMetadata(std::string_view body) const;
};

}  // namespace velmora::usage
