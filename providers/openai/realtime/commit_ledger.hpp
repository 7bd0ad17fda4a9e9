// Pairs a realtime run's own commits with the service's committed events and with the error
// events that refuse a commit. Owned and changed only by its run coordinator.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velmora::providers::openai {

class OpenAIRealtimeCommitLedger {
public:
    // One commit that the run decided to send.
    struct Token {
        std::uint64_t sequence = 0;
        friend bool operator==(const Token&, const Token&) = default;
    };
    struct TokenHash {
        std::size_t operator()(const Token& token) const noexcept { return std::hash<std::uint64_t>{}(token.sequence); }
    };

    static constexpr std::size_t maxPending = 256;
    static constexpr std::size_t maxSeenItems = 1024;

    // A new token, or none while `maxPending` commits are outstanding. Numbers are never reused.
    std::optional<Token> reserve();
    // Records the event id under which a pending token's commit is sent; once per token and id.
    bool bind(const boost::uuids::uuid& clientEventID, Token token);
    // Forgets a pending token whose commit was not sent or failed.
    bool release(Token token);
    // Records an item as seen without settling a commit; false when it was already seen.
    bool markSeen(const std::string& itemID);
    // Records a committed item and settles the oldest pending commit (first in, first out); a
    // repeated item settles nothing.
    std::optional<Token> acknowledgeCommit(const std::string& itemID);
    // Settles the commit an error event refused: the oldest without an event id, else the token
    // bound to it while still pending.
    std::optional<Token> resolveRejectedCommit(const std::optional<boost::uuids::uuid>& clientEventID);

    // Forgets pending tokens, seen items and bindings; the numbering goes on.
    void clear();

    const std::deque<Token>& pending() const { return pending_; }
    std::size_t seenCount() const { return seenItemIDs_.size(); }
    bool hasSeen(const std::string& itemID) const { return seenItemIDs_.contains(itemID); }
    std::uint64_t nextSequence() const { return nextSequence_; }

private:
    // Seen ids form a window of the newest `maxSeenItems`: an hour of speech must not end a run.
    bool insertSeen(const std::string& itemID);
    void forgetBinding(Token token);

    std::uint64_t nextSequence_ = 0;
    std::deque<Token> pending_;
    std::unordered_set<std::string> seenItemIDs_;
    std::deque<std::string> seenOrder_;
    std::unordered_map<Token, boost::uuids::uuid, TokenHash> clientEventIDByToken_;
    std::unordered_map<boost::uuids::uuid, Token, boost::hash<boost::uuids::uuid>> tokenByClientEventID_;
};

}  // namespace velmora::providers::openai
