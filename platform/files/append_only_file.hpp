// A file that rows are only ever added to (the latency CSV files): O_APPEND puts every row at the
// end whatever else writes there, and the header is written only by the open that creates it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace velmora::files {

class AppendOnlyFile {
public:
    // Opens `path` for appending, creating it (0600) with `header` first; nullptr when the file can
    // be neither opened nor created with its header.
    static std::unique_ptr<AppendOnlyFile> open(const std::filesystem::path& path, std::string_view header);
    ~AppendOnlyFile();
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    // One write call for the whole row unless the kernel takes less; false when it failed.
    bool append(std::string_view bytes);

private:
    explicit AppendOnlyFile(int fd) : fd_(fd) { }
    int fd_;
};

}  // namespace velmora::files
