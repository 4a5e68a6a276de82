#pragma once
// The process-wide holder of the parsed parameter file, shared by every stream effect of
// the process. A load replaces the document that other readers' views point into, so a
// caller holds lock() from before loadFile until its last read through the views.

#include "apo/contract/JsonView.h"

#include <filesystem>
#include <mutex>
#include <string>

namespace kavo::apo {

class ApoParamsStore {
public:
    static ApoParamsStore& instance();

    // Reads and parses the file (a UTF-8 byte-order mark is skipped; UTF-16 is refused).
    // On failure the previous document stays and one error line is logged.
    bool loadFile(const std::filesystem::path& path);
    // The view of the whole document; the same object for the life of the process.
    IJsonView* root() { return &rootView_; }
    // The text of the last file read, after any byte-order mark.
    const std::string& rawText() const { return rawText_; }
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // Files above this size are refused rather than read into the audio process.
    static constexpr std::uintmax_t kMaxFileBytes = 4u * 1024 * 1024;

    ApoParamsStore(const ApoParamsStore&) = delete;
    ApoParamsStore& operator=(const ApoParamsStore&) = delete;

private:
    ApoParamsStore() = default;
    std::mutex mutex_;
    nlohmann::json document_;
    JsonView rootView_{&document_};
    std::string rawText_;
};

}  // namespace kavo::apo
