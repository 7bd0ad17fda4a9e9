#include "diagnostics/capture/executable_identity.hpp"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

namespace velmora::diagnostics {

namespace {

struct Search {
    std::optional<ExecutableIdentity> identity;
};

std::size_t aligned4(std::size_t size) { return (size + 3) & ~std::size_t(3); }

// The GNU build-id among the notes of one PT_NOTE segment.
std::optional<std::string> buildIdInNotes(const unsigned char* begin, std::size_t size)
{
    std::size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, begin + offset, sizeof header);
        const std::size_t nameOffset = offset + sizeof header;
        const std::size_t descriptorOffset = nameOffset + aligned4(header.n_namesz);
        const std::size_t next = descriptorOffset + aligned4(header.n_descsz);
        if (next > size)
            break;
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
            std::memcmp(begin + nameOffset, "GNU", 4) == 0 && header.n_descsz > 0)
            return std::string(reinterpret_cast<const char*>(begin + descriptorOffset), header.n_descsz);
        offset = next;
    }
    return std::nullopt;
}

int visitMainExecutable(dl_phdr_info* info, size_t, void* data)
{
    // The first object listed is the main program.
    auto& search = *static_cast<Search*>(data);
    ExecutableIdentity identity;
    identity.loadBias = info->dlpi_addr;
    identity.textBegin = std::numeric_limits<std::uintptr_t>::max();
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type == PT_NOTE && identity.buildId.empty()) {
            const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
            if (auto id = buildIdInNotes(notes, header.p_memsz))
                identity.buildId = *id;
        } else if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
            identity.textBegin = std::min<std::uintptr_t>(identity.textBegin, info->dlpi_addr + header.p_vaddr);
            identity.textEnd =
                std::max<std::uintptr_t>(identity.textEnd, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }
    }
    if (!identity.buildId.empty() && identity.textEnd > identity.textBegin)
        search.identity = std::move(identity);
    return 1;
}

}  // namespace

platform::Uuid ExecutableIdentity::binaryUUID() const
{
    platform::Uuid uuid{};
    std::copy_n(buildId.begin(), std::min(buildId.size(), uuid.size()), uuid.begin());
    return uuid;
}

std::optional<ExecutableIdentity> currentExecutableIdentity()
{
    Search search;
    dl_iterate_phdr(&visitMainExecutable, &search);
    if (search.identity) {
        std::error_code error;
        search.identity->name = std::filesystem::read_symlink("/proc/self/exe", error).filename().string();
    }
    return search.identity;
}

std::string buildIdHex(const std::string& buildId)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : buildId) {
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0xf];
    }
    return text;
}

}  // namespace velmora::diagnostics
