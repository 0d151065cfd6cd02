#pragma once

// Builds the service's real modules from the configuration: ALSA capture and playback on the
// "default" device, the Opus/MP3 codec, the board's wake-word detector, the silence monitor, the
// WebSocket client to the backend, the robot through its SDK, and a streaming MP3 decoder per
// answer. Construction opens no device and starts no thread; the controller's initialize and
// start do that.

#include "common/config.h"
#include "common/event_bus.h"
#include "service/dialog_modules.h"

namespace parlen::service {

// The bus must outlive the modules.
DialogModules buildDeviceModules(const common::Config& config, common::EventBus& event_bus);

}  // namespace parlen::service
