#pragma once

// The local backend's ear in the demo: gathers the decoded uplink speech of one user turn and
// recognises it with pocketsphinx on a small grammar of the sentences the scene may hear.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend_observer.h"

namespace parlen::sim {

class UplinkRecognizer : public BackendObserver {
public:
    // Sentences in lower case, words separated by single spaces. Files go into work_dir.
    UplinkRecognizer(std::filesystem::path work_dir, const std::vector<std::string>& sentences);

    // The recogniser program and its English model are installed.
    static bool available();

    // Forgets what was heard so far: the next recognize() hears only what arrives from now on.
    void startTurn();
    // Samples gathered in this turn so far.
    size_t received() const;
    // One of the sentences, or nothing (with the reason in `error`). Keeps the turn's audio as
    // heard-N.wav in the work directory.
    std::optional<std::string> recognize(std::string& error);

    void onReceived(const ReceivedFrame& frame, const std::vector<int16_t>& pcm) override;

private:
    std::filesystem::path work_dir_;
    std::filesystem::path grammar_;
    int turns_ = 0;
    mutable std::mutex mutex_;
    std::vector<int16_t> pcm_;
};

}  // namespace parlen::sim
