#pragma once
// A stand-in for an X server that goes away, for the tests of a display lost under Velmora.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::process_test {

// A display in front of a private X server that goes away as a server that ends would once it has
// sent `cutAfter` bytes to its clients: it stops taking connections and closes every one it has.
class CuttingDisplay {
public:
    CuttingDisplay(const std::string& server, std::size_t cutAfter);
    ~CuttingDisplay();
    CuttingDisplay(const CuttingDisplay&) = delete;
    CuttingDisplay& operator=(const CuttingDisplay&) = delete;

    const std::string& displayName() const { return displayName_; }
    // What the server sent so far, and what it had sent when a client first closed its connection
    // (the launch's check that the display answers, before Qt connects).
    std::size_t sent() const { return sent_; }
    std::size_t sentWhenAClientFirstClosed() const { return sentWhenAClientFirstClosed_; }
    bool wasCut() const { return cut_; }

private:
    void accept();
    // One direction of one connection, until either end closes or the display is cut. Descriptors
    // go along (the server hands out shared memory that way).
    void pass(int from, int to, bool fromServer);
    // The server gone: nothing listens at either of its names, and every connection is closed.
    void cut();

    std::string serverPath_;
    std::size_t cutAfter_;
    std::string path_;
    std::string displayName_;
    int abstract_ = -1;
    int listening_ = -1;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> relays_;
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> sentWhenAClientFirstClosed_{0};
    std::atomic<bool> cut_{false};
    std::thread accepting_;
};

}  // namespace velmora::process_test
