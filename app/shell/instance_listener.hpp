// The running one's side of the hand-over: a thread of its own listens on the socket in the
// private folder, takes connections from this user, gives each a moment to say "show-panel", and
// hands complete requests to the main thread, which answers them. A client that says nothing never
// holds the main thread, and the thread looks at its stop request between any two connections, so
// stopping never waits on a client. No Qt: the shell watches `requests()`.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <system_error>
#include <vector>

namespace velmora::app {

class InstanceListener {
public:
    // Listens as `instanceSocketName` in the private folder open as `folder`, and signals the
    // eventfd `requestsReady` (the caller's, which outlives this) when complete requests wait.
    static std::expected<std::unique_ptr<InstanceListener>, std::error_code>
    start(int folder, std::chrono::milliseconds requestWait, int requestsReady);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // The connections whose request is complete, for the caller to answer and close.
    std::vector<int> takeRequests();
    // Ends the thread and the socket, and closes the requests that wait, unanswered; returns
    // promptly whatever the clients do.
    void stop();
    bool listening() const { return listening_ >= 0; }

private:
    InstanceListener() = default;
    void serve();
    struct Client;
    void acceptOne(std::vector<Client>& clients);
    void handOver(int fd);

    struct State;
    int listening_ = -1;
    int wake_ = -1;
    int requestsReady_ = -1;
    std::chrono::milliseconds requestWait_{};
    std::unique_ptr<State> state_;
};

}  // namespace velmora::app
