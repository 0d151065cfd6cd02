// How the sound tests find a played buffer in a recording of the card: what the card itself does
// to a stream passes, what a player would get wrong does not. The faulty recordings are the ones a
// PipeWire card was seen to make (a run of zeros put in, a quiet tail zeroed) and the ones a
// broken player would.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "unit/test_audio_support.h"

namespace parlen::test {
namespace {

using Samples = std::vector<int16_t>;

// Noise that never repeats itself (a dropped piece of a tone could be hidden by its period),
// ending in a tail within a step of silence, like the end of speech.
Samples sound() {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> loud(-3000, 3000);
    Samples samples(16000);
    for (size_t i = 0; i < 12000; ++i) samples[i] = static_cast<int16_t>(loud(random));
    for (size_t i = 12000; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i % 4 == 1 ? 1 : i % 4 == 3 ? -1 : 0);
    return samples;
}

Samples insert(Samples to, size_t at, const Samples& what) {
    to.insert(to.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
    return to;
}

TEST(RecordingMatch, TheCardsOwnWaysPassAndAPlayersFaultsDoNot) {
    const Samples expected = sound();
    const Samples silence(500, 0);
    // As the card records it: silence, the sound, silence.
    auto recorded = [&](const std::function<void(Samples&)>& change) {
        Samples sound = expected;
        change(sound);
        Samples recording = silence;
        recording.insert(recording.end(), sound.begin(), sound.end());
        recording.insert(recording.end(), silence.begin(), silence.end());
        return recording;
    };
    struct Case {
        std::string name;
        std::function<void(Samples&)> change;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](Samples&) {}, true},
        {"faded in by a step", [](Samples& s) { for (size_t i = 0; i < 300; i += 3) s[i] = static_cast<int16_t>(s[i] / 2); }, true},
        {"two graph cycles of zeros in the sound", [](Samples& s) { s = insert(s, 5000, Samples(256, 0)); }, true},
        {"zeros in the quiet tail", [](Samples& s) { s = insert(s, 13000, Samples(256, 0)); }, true},
        {"the quiet tail as silence", [](Samples& s) { std::fill(s.begin() + 15000, s.end(), 0); }, true},
        {"a piece dropped", [](Samples& s) { s.erase(s.begin() + 8960, s.begin() + 8960 + 1536); }, false},
        {"a piece dropped, silence in its place",
         [](Samples& s) { std::fill(s.begin() + 8960, s.begin() + 8960 + 1536, 0); }, false},
        {"a piece twice", [&](Samples& s) { s = insert(s, 6000, Samples(expected.begin() + 5000, expected.begin() + 6000)); }, false},
        {"one sample a step off", [](Samples& s) { s[7000] = static_cast<int16_t>(s[7000] + (s[7000] > 0 ? -1 : 1)); }, false},
        {"the loud end cut off", [](Samples& s) { s.resize(11000); }, false},
        {"another sound first", [](Samples& s) { s = insert(s, 0, Samples{900, -900, 900, -900}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = containsUnchanged(recorded(c.change), 100, expected);
        EXPECT_EQ(static_cast<bool>(result), c.passes) << result.message();
    }
}

}  // namespace
}  // namespace parlen::test
