/*
 * Reads a parameter file whole, checks its size and encoding, and parses it as strict JSON. The
 * parsed document replaces the old one as the last step of a successful load, while the raw text
 * is replaced before parsing, so after a syntax error it holds the rejected file's text.
 */
#include "apo/contract/ApoParamsStore.h"

#include "apo/rtlog/ApoLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kavo::apo {

ApoParamsStore& ApoParamsStore::instance() {
    static ApoParamsStore store;
    return store;
}

bool ApoParamsStore::loadFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        apoLog(0, "Json", "CreateFileW failed, err=%lu", static_cast<unsigned long>(errno));
        return false;
    }
    struct stat st {};
    // A failed fstat counts as size 0: nothing is read, and the empty text then fails to parse.
    const std::uintmax_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    if (size > kMaxFileBytes) {
        ::close(fd);
        apoLog(0, "Json", "file too large, size=%ju limit=%ju", size, kMaxFileBytes);
        return false;
    }
    std::vector<char> bytes(size);
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so it repeats until the file is complete,
    // ends early or fails.
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (got < size) {
        apoLog(0, "Json", "ReadFile failed or short read, rd=%u err=%lu", static_cast<unsigned>(got),
               static_cast<unsigned long>(err));
        return false;
    }

    std::size_t start = 0;
    if (size >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        apoLog(0, "Json", "UTF-16 LE detected, save json as UTF-8");
        return false;
    }
    if (size >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF && static_cast<unsigned char>(bytes[1]) == 0xBB &&
        static_cast<unsigned char>(bytes[2]) == 0xBF)
        start = 3;
    rawText_.assign(bytes.data() + start, bytes.size() - start);

    // With exceptions off, a syntax error gives a discarded value instead of a throw.
    nlohmann::json parsed = nlohmann::json::parse(rawText_, nullptr, false, false);
    if (!parsed.is_discarded()) {
        // Assigning into the member keeps its address, which rootView_ points to.
        document_ = std::move(parsed);
        apoLog(2, "Json", "Load Config file parse ok");
        return true;
    }
    // Parses again with exceptions on just to obtain the message for the log.
    try {
        const nlohmann::json reparsed = nlohmann::json::parse(rawText_, nullptr, true, false);  // throws here
    } catch (const nlohmann::json::exception& e) {
        apoLog(0, "Json", "json parse error: %s", e.what());
    }
    return false;
}

}  // namespace kavo::apo
