// Shared pieces of the price tests: origins of a loopback server, a valid snapshot, commit metadata
// answers, and a scripted transport that records what the catalog service asks.
#pragma once

#include "runtime/one_shot.hpp"
#include "usage/pricing/pricing_transport.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::usage::testing {

inline const std::string shaA = "0123456789abcdef0123456789abcdef01234567";
inline const std::string shaB = "89abcdef0123456789abcdef0123456789abcdef";

// All three origins on one plain-HTTP loopback server.
inline PricingOrigins loopbackOrigins(std::uint16_t port, std::string_view host = "127.0.0.1")
{
    std::string url = "http://" + std::string(host) + ":" + std::to_string(port);
    auto origin = *providers::ValidatedProviderOrigin::fromURL(url);
    return PricingOrigins{origin, origin, origin};
}

inline Decimal amount(std::string_view text) { return *decimalFromText(text); }

inline std::string commitPage(const PricingOrigins& origins, std::string_view sha)
{
    return "https://" + origins.web.host + "/BerriAI/litellm/commit/" + std::string(sha);
}

// A fresh, valid snapshot of generation 1 pinned to `sha`, dated `dataDate`.
inline PricingSnapshot sampleSnapshot(const PricingOrigins& origins, std::string sha = shaA, double dataDate = 7.5e8)
{
    PricingSnapshot snapshot;
    snapshot.identity = {PricingSourceIdentity::liteLLM(origins), sha};
    snapshot.version = {sha, Date{dataDate}, PricingDateStatus::available, commitPage(origins, sha)};
    snapshot.records = {
        {"gemini/gemini-2.5-flash",
         {{PricingMetric::inputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::standard, amount("0.3")}}},
        {"gpt-4o-mini",
         {{PricingMetric::cacheReadInputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::cacheRead,
           amount("0.075")},
          {PricingMetric::inputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::standard, amount("0.15")},
          {PricingMetric::outputTokens, PricingUnit::usdPerMillionTokens, PricingCondition::standard, amount("0.6")}}},
    };
    snapshot.generation = 1;
    snapshot.fetchedAt = Date{790000000.123456789};
    snapshot.lastSuccessfulRefreshAt = Date{790000000.123456789};
    snapshot.metadataETag = "W/\"meta-1\"";
    snapshot.payloadETag = "\"payload-1\"";
    snapshot.freshness = PricingSnapshotFreshness::fresh;
    return snapshot;
}

// One commit as the commits interface answers it.
inline std::string commitAnswer(const PricingOrigins& origins, std::string_view sha,
                                std::string_view date = "2025-01-31T12:00:00Z")
{
    return R"([{"sha":")" + std::string(sha) + R"(","html_url":")" + commitPage(origins, sha) +
        R"(","commit":{"committer":{"name":"x","date":")" + std::string(date) + R"("}},"parents":[]}])";
}

// A small price table in LiteLLM's form.
inline const std::string samplePriceTable = R"({
  "sample_spec": {"max_tokens": "set to max", "input_cost_per_token": 0.0},
  "gpt-4o-mini": {"input_cost_per_token": 1.5e-07, "output_cost_per_token": 6e-07,
                  "cache_read_input_token_cost": 7.5e-08, "litellm_provider": "openai", "mode": "chat"},
  "gemini/gemini-2.5-flash": {"input_cost_per_token": 3e-07, "output_cost_per_token": 2.5e-06},
  "whisper-1": {"input_cost_per_second": 0.0001, "output_cost_per_second": 0.0001},
  "text-embedding": {"max_input_tokens": 8191}
})";

inline PricingHTTPResponse answer(std::int64_t status, std::string body = {},
                                  std::optional<std::string> eTag = std::nullopt)
{
    return PricingHTTPResponse{status, std::move(body), std::move(eTag), std::nullopt};
}

// Answers each request with the handler's response (or its exception), after the request's gate
// opens when gating is on. Safe to call from several tasks.
class ScriptedTransport final : public PricingTransport {
public:
    using Handler = std::function<PricingHTTPResponse(const PricingHTTPRequest&)>;

    explicit ScriptedTransport(Handler handler) : handler_(std::move(handler)) { }

    runtime::Awaitable<PricingHTTPResponse> perform(PricingHTTPRequest request) override
    {
        std::optional<runtime::OneShot<void>> gate;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (gated_) {
                gate.emplace();
                gates_.push_back(*gate);
            }
        }
        if (gate) {
            auto waiting = gate->wait();
            co_await std::move(waiting);
        }
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        co_return handler(request);
    }

    void setHandler(Handler handler)
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void holdRequests(bool hold)
    {
        std::lock_guard lock(mutex_);
        gated_ = hold;
    }
    // Opens the oldest held request; false when none is held.
    bool releaseOne()
    {
        std::optional<runtime::OneShot<void>> gate;
        {
            std::lock_guard lock(mutex_);
            if (gates_.empty())
                return false;
            gate = gates_.front();
            gates_.pop_front();
        }
        gate->complete();
        return true;
    }
    std::size_t held() const
    {
        std::lock_guard lock(mutex_);
        return gates_.size();
    }
    std::vector<PricingHTTPRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    Handler handler_;
    bool gated_ = false;
    std::deque<runtime::OneShot<void>> gates_;
    std::vector<PricingHTTPRequest> requests_;
};

}  // namespace velmora::usage::testing
