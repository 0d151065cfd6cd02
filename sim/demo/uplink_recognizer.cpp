/*
 * Gathers the decoded uplink audio of one user turn and turns it into text by running pocketsphinx
 * on a WAV file. The constructor writes a grammar that limits the result to the given sentences;
 * startTurn() then empties the buffer before the user speaks, onReceived() fills it and
 * recognize() works on a copy. The mutex guards that buffer, because audio is delivered on the
 * backend's network thread while the scene polls received() from its own.
 */
#include "uplink_recognizer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sound/child_process.h"
#include "sound/sound_files.h"

namespace parlen::sim {

namespace {

constexpr uint32_t UPLINK_RATE = 16000;
const std::filesystem::path MODEL_DIR = "/usr/share/pocketsphinx/model/en-us";
const char* const RECOGNIZER = "pocketsphinx_continuous";

// Text of white space only returns early, as there would be no first character to cut from. For "
// hi\r\n" first is 1 and the last kept index is 2, so 2 characters remain.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// The grammar path is built from the member because the parameter has already been moved from, so
// work_dir_ must be declared before grammar_. The directory has to exist: opening the file does
// not create it.
UplinkRecognizer::UplinkRecognizer(std::filesystem::path work_dir, const std::vector<std::string>& sentences)
    : work_dir_(std::move(work_dir)), grammar_(work_dir_ / "scene.gram") {
    std::ofstream grammar(grammar_);
    grammar << "#JSGF V1.0;\ngrammar scene;\npublic <sentence> = ";
    for (size_t i = 0; i < sentences.size(); ++i) {
        grammar << (i > 0 ? " | " : "") << sentences[i];
    }
    grammar << ";\n";
}

// Needs the acoustic model, the dictionary and an executable in PATH. Empty PATH entries are
// skipped, and an unset PATH counts as empty because a null pointer must not reach the stream.
bool UplinkRecognizer::available() {
    if (!std::filesystem::exists(MODEL_DIR / "en-us") || !std::filesystem::exists(MODEL_DIR / "cmudict-en-us.dict")) {
        return false;
    }
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / RECOGNIZER).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

void UplinkRecognizer::startTurn() {
    std::lock_guard<std::mutex> lock(mutex_);
    pcm_.clear();
}

size_t UplinkRecognizer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_.size();
}

void UplinkRecognizer::onReceived(const ReceivedFrame& /*frame*/, const std::vector<int16_t>& pcm) {
    std::lock_guard<std::mutex> lock(mutex_);
    pcm_.insert(pcm_.end(), pcm.begin(), pcm.end());
}

// Returns nothing and sets error on each failure. The samples are copied under the lock, so the
// network thread can go on delivering audio while the recogniser runs. The buffer is left as it
// is; only startTurn() empties it.
std::optional<std::string> UplinkRecognizer::recognize(std::string& error) {
    std::vector<int16_t> heard;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        heard = pcm_;
    }
    if (heard.empty()) {
        error = "no audio reached the backend";
        return std::nullopt;
    }
    // A call without audio has returned by now and uses up no number; the first file is
    // heard-1.wav.
    const auto wav = work_dir_ / ("heard-" + std::to_string(++turns_) + ".wav");
    if (!writeWav(wav, heard, UPLINK_RATE)) {
        error = "cannot write " + wav.string();
        return std::nullopt;
    }
    ChildProcess recognizer;
    if (!recognizer.start({RECOGNIZER, "-infile", wav.string(), "-jsgf", grammar_.string(), "-hmm",
                           (MODEL_DIR / "en-us").string(), "-dict", (MODEL_DIR / "cmudict-en-us.dict").string(),
                           "-logfn", "/dev/null"},
                          true)) {
        error = std::string("cannot start ") + RECOGNIZER;
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    // Reads to the end before waiting for the child: with nobody reading, a full pipe would block
    // the child and wait() would not return. An interrupted read is repeated; another error ends
    // the loop, and the exit status below decides whether the text counts.
    for (ssize_t got; (got = ::read(recognizer.outputFd(), buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
    if (recognizer.wait() != 0) {
        error = std::string(RECOGNIZER) + " failed on " + wav.string();
        return std::nullopt;
    }
    // One line per utterance: a pause inside a sentence may split it.
    std::string text;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Blank lines are skipped and the rest joined by single spaces: "hello robot", an empty
        // line and "who are you" give "hello robot who are you".
        if (const std::string words = trim(line); !words.empty()) {
            text += (text.empty() ? "" : " ") + words;
        }
    }
    if (text.empty()) {
        error = "nothing was recognised in " + wav.string();
        return std::nullopt;
    }
    return text;
}

}  // namespace parlen::sim
