#include "providers/openai/realtime/commit_ledger.hpp"

#include <algorithm>

namespace velmora::providers::openai {

std::optional<OpenAIRealtimeCommitLedger::Token> OpenAIRealtimeCommitLedger::reserve()
{
    if (pending_.size() >= maxPending)
        return std::nullopt;
    const Token token{nextSequence_++};
    pending_.push_back(token);
    return token;
}

bool OpenAIRealtimeCommitLedger::bind(const boost::uuids::uuid& clientEventID, Token token)
{
    if (std::ranges::find(pending_, token) == pending_.end() || clientEventIDByToken_.contains(token) ||
        tokenByClientEventID_.contains(clientEventID))
        return false;
    clientEventIDByToken_.emplace(token, clientEventID);
    tokenByClientEventID_.emplace(clientEventID, token);
    return true;
}

bool OpenAIRealtimeCommitLedger::release(Token token)
{
    const auto found = std::ranges::find(pending_, token);
    if (found == pending_.end())
        return false;
    pending_.erase(found);
    forgetBinding(token);
    return true;
}

bool OpenAIRealtimeCommitLedger::markSeen(const std::string& itemID) { return insertSeen(itemID); }

std::optional<OpenAIRealtimeCommitLedger::Token>
OpenAIRealtimeCommitLedger::acknowledgeCommit(const std::string& itemID)
{
    if (!insertSeen(itemID) || pending_.empty())
        return std::nullopt;
    const Token token = pending_.front();
    pending_.pop_front();
    forgetBinding(token);
    return token;
}

std::optional<OpenAIRealtimeCommitLedger::Token>
OpenAIRealtimeCommitLedger::resolveRejectedCommit(const std::optional<boost::uuids::uuid>& clientEventID)
{
    if (!clientEventID) {
        if (pending_.empty())
            return std::nullopt;
        const Token token = pending_.front();
        pending_.pop_front();
        forgetBinding(token);
        return token;
    }
    const auto bound = tokenByClientEventID_.find(*clientEventID);
    if (bound == tokenByClientEventID_.end())
        return std::nullopt;
    const Token token = bound->second;
    if (!release(token))
        return std::nullopt;
    return token;
}

void OpenAIRealtimeCommitLedger::clear()
{
    pending_.clear();
    seenItemIDs_.clear();
    seenOrder_.clear();
    clientEventIDByToken_.clear();
    tokenByClientEventID_.clear();
}

bool OpenAIRealtimeCommitLedger::insertSeen(const std::string& itemID)
{
    if (!seenItemIDs_.insert(itemID).second)
        return false;
    seenOrder_.push_back(itemID);
    if (seenOrder_.size() > maxSeenItems) {
        seenItemIDs_.erase(seenOrder_.front());
        seenOrder_.pop_front();
    }
    return true;
}

void OpenAIRealtimeCommitLedger::forgetBinding(Token token)
{
    const auto bound = clientEventIDByToken_.find(token);
    if (bound == clientEventIDByToken_.end())
        return;
    tokenByClientEventID_.erase(bound->second);
    clientEventIDByToken_.erase(bound);
}

}  // namespace velmora::providers::openai
