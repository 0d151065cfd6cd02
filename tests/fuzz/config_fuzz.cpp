// libFuzzer target: a configuration file, read from a path as the service reads it at start-up,
// then every getter the service calls. Besides crashes it checks the numeric keys' promise: what a
// getter gives is always a value the key accepts, whatever the file said.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/config.h"
#include "fuzz_support.h"

using parlen::common::Config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    parlen::fuzz::quietLog();
    // A variable that ${PARLEN_FUZZ_VALUE} in a value finds set; any other name is unset.
    setenv("PARLEN_FUZZ_VALUE", "value from the environment", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static parlen::fuzz::MemoryFile file;
    Config config;
    if (!config.loadFromFile(file.write(data, size))) {
        parlen::fuzz::violated("a readable file was not loaded");
    }
    config.validate();
    for (const Config::NumericKey& key : Config::numericKeys()) {
        const int value = config.getInt(key.key, 0);
        const bool listed = key.only.empty() || std::find(key.only.begin(), key.only.end(), value) != key.only.end();
        if (value < key.minimum || value > key.maximum || !listed) {
            parlen::fuzz::violated("a numeric getter gave a value its key does not accept");
        }
    }
    for (const std::string& key : config.getAllKeys()) {
        config.getInt(key, 0);
        config.getDouble(key, 0.0);
        config.getBool(key, false);
        config.getStringList(key);
    }
    config.getWakeupResponseFiles();
    config.getWsUrl();
    config.getRobotMotionHost();
    config.getRobotPerceptionHost();
    config.getEarlyEndOnMarker();
    return 0;
}
