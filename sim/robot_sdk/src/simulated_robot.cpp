/*
 * Simulates the robot's motion by dead reckoning and writes a journal record for each operation.
 * An operation takes the lock, brings the pose up to the present with advance(), decides its
 * result, changes the command or speed only if it succeeds, and records the outcome. Because
 * advance() runs before a new command is stored, the time already passed is integrated with the
 * old command. Navigation differs: it first waits on stopped_, which releases the lock, so that
 * emergencyStop() can get in and wake it.
 */
#include "simulated_robot.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace Varco::Nimbrel {

namespace {

// Walking speed of a velocity command of 1.0 at 100 % speed.
constexpr double kFullSpeedMetresPerSecond = 1.0;
// Equals ControllerMode::VELOCITY in the public sport.h.
constexpr int32_t kVelocityMode = 2;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// Items are trimmed and blank ones dropped, so "a, b,," yields "a" and "b". The last item ends at
// the end of the text, which sets start to size() + 1 and ends the loop.
std::set<std::string> splitList(const std::string& text) {
    std::set<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string item = text.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        if (first != std::string::npos) {
            items.insert(item.substr(first, item.find_last_not_of(" \t") - first + 1));
        }
        start = end + 1;
    }
    return items;
}

// Brings an angle into (-180, 180]: 270 becomes -90, and -180 becomes 180. fmod keeps the sign of
// its argument, so both sides need a correction.
double normaliseHeading(double degrees) {
    double heading = std::fmod(degrees, 360.0);
    if (heading > 180.0) {
        heading -= 360.0;
    } else if (heading <= -180.0) {
        heading += 360.0;
    }
    return heading;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

SimulatedRobot::Settings SimulatedRobot::Settings::fromEnvironment() {
    Settings settings;
    settings.journal_path = environment("NIMBREL_SIM_JOURNAL");
    settings.failing = splitList(environment("NIMBREL_SIM_FAIL"));
    const std::string navigation = environment("NIMBREL_SIM_NAVIGATION_MS");
    if (!navigation.empty()) {
        char* end = nullptr;
        const long long milliseconds = std::strtoll(navigation.c_str(), &end, 10);
        // Only a whole non-negative number is taken: "1500" gives 1500 ms, while "1.5" or "-1"
        // leaves the default of 1000 ms.
        if (end != nullptr && *end == '\0' && milliseconds >= 0) {
            settings.navigation_time = std::chrono::milliseconds(milliseconds);
        }
    }
    return settings;
}

// settings_ must be declared before journal_, which reads its path from the member because the
// parameter has already been moved from.
SimulatedRobot::SimulatedRobot(Settings settings)
    : settings_(std::move(settings)), journal_(settings_.journal_path), last_update_(Clock::now()) {}

bool SimulatedRobot::create(const std::string& motion_endpoint, const std::string& perception_host) {
    std::lock_guard lock(mutex_);
    advance();
    const bool ok = !fails("SDK::SDK");
    record("SDK::SDK", {{"motion_endpoint", motion_endpoint}, {"perception_host", perception_host}}, ok);
    return ok;
}

void SimulatedRobot::destroy() {
    std::lock_guard lock(mutex_);
    advance();
    record("SDK::~SDK", nlohmann::json::object(), nullptr);
}

bool SimulatedRobot::adjustSpeed(int32_t percent) {
    std::lock_guard lock(mutex_);
    advance();
    // A percentage outside 0 to 100 is refused and journalled like a configured failure, and the
    // earlier speed stays in force.
    const bool ok = percent >= 0 && percent <= 100 && !fails("Sport::adjustSpeed");
    if (ok) {
        speed_percent_ = percent;
    }
    record("Sport::adjustSpeed", {{"percent", percent}}, ok);
    return ok;
}

bool SimulatedRobot::move(float x, float y, float yaw, int32_t mode) {
    std::lock_guard lock(mutex_);
    advance();
    const bool ok = !fails("Sport::move");
    if (ok) {
        // Only velocity mode walks; the other modes hold the robot where it is.
        const bool walking = mode == kVelocityMode;
        forward_command_ = walking ? x : 0.0;
        left_command_ = walking ? y : 0.0;
        turn_rate_ = walking ? yaw : 0.0;
    }
    record("Sport::move", {{"x", x}, {"y", y}, {"yaw", yaw}, {"mode", mode}}, ok);
    return ok;
}

bool SimulatedRobot::lieDownOrStandUp(bool stand_up) {
    std::lock_guard lock(mutex_);
    advance();
    const bool ok = !fails("Sport::lieDownOrStandUp");
    if (ok) {
        forward_command_ = left_command_ = turn_rate_ = 0.0;
    }
    record("Sport::lieDownOrStandUp", {{"stand_up", stand_up}}, ok);
    return ok;
}

bool SimulatedRobot::emergencyStop() {
    std::lock_guard lock(mutex_);
    advance();
    const bool ok = !fails("Sport::emergencyStop");
    if (ok) {
        forward_command_ = left_command_ = turn_rate_ = 0.0;
        // Navigations compare this count with the value at their start, so one stop aborts every
        // navigation waiting at that moment and none that begins later.
        ++emergency_stops_;
        stopped_.notify_all();
    }
    record("Sport::emergencyStop", nlohmann::json::object(), ok);
    return ok;
}

bool SimulatedRobot::demoControl(int32_t demo, bool enable) {
    std::lock_guard lock(mutex_);
    advance();
    // Gestures change no state and do not stop walking; the call is only checked and journalled.
    const bool ok = demo >= 1 && demo <= 3 && !fails("Sport::demoControl");
    record("Sport::demoControl", {{"demo", demo}, {"enable", enable}}, ok);
    return ok;
}

bool SimulatedRobot::connect() {
    std::lock_guard lock(mutex_);
    advance();
    const bool ok = !fails("VURO::connect");
    record("VURO::connect", nlohmann::json::object(), ok);
    return ok;
}

// Simulates only the duration: arrival does not move the pose to the named place, and a velocity
// command in force goes on being integrated.
bool SimulatedRobot::navigateToLocation(const std::string& name, int32_t timeout_s) {
    std::unique_lock lock(mutex_);
    const auto started = Clock::now();
    const uint64_t stops_before = emergency_stops_;
    const auto limit = std::chrono::milliseconds(static_cast<int64_t>(timeout_s) * 1000);
    // With the default 1000 ms, a timeout of 1 s still arrives because the comparison is strict; a
    // timeout of 0 or less fails without waiting.
    const bool times_out = timeout_s <= 0 || settings_.navigation_time > limit;
    const bool aborted = stopped_.wait_for(lock, times_out ? std::max(limit, std::chrono::milliseconds(0))
                                                           : settings_.navigation_time,
                                           [&] { return emergency_stops_ != stops_before; });
    advance();
    // An empty name or a configured failure shows only here, after the full wait.
    const bool ok = !aborted && !times_out && !name.empty() && !fails("VURO::navigateToLocation");
    record("VURO::navigateToLocation", {{"name", name}, {"timeout_s", timeout_s}}, ok,
           {{"elapsed_ms", millisecondsSince(started)}, {"aborted", aborted}});
    return ok;
}

bool SimulatedRobot::setLightStyle(int32_t style) {
    std::lock_guard lock(mutex_);
    advance();
    const bool ok = !fails("RPS::setLightStyle");
    record("RPS::setLightStyle", {{"style", style}}, ok);
    return ok;
}

void SimulatedRobot::advance() {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last_update_).count();
    last_update_ = now;
    if (seconds <= 0.0) {
        return;
    }
    // A forward command of 0.5 at 50 % gives 0.25 m/s, so 2 s add 0.5 m; the turn rate is not
    // scaled.
    const double scale = kFullSpeedMetresPerSecond * speed_percent_ / 100.0;
    const double forward = forward_command_ * scale;
    const double left = left_command_ * scale;
    // Walk along the mean heading of the interval: exact for straight lines and pure turns.
    const double mean_heading = (heading_ + turn_rate_ * seconds / 2.0) * std::numbers::pi / 180.0;
    // Turns the robot's own forward and left into the starting frame: at a heading of 90 degrees,
    // walking forward raises y and leaves x practically unchanged.
    x_ += (forward * std::cos(mean_heading) - left * std::sin(mean_heading)) * seconds;
    y_ += (forward * std::sin(mean_heading) + left * std::cos(mean_heading)) * seconds;
    heading_ = normaliseHeading(heading_ + turn_rate_ * seconds);
}

bool SimulatedRobot::fails(const std::string& operation) const {
    return settings_.failing.count(operation) != 0;
}

void SimulatedRobot::record(const std::string& operation, nlohmann::json arguments, nlohmann::json result,
                            nlohmann::json extra) {
    // The pose was brought up to last_update_: journal that instant, so the times and the poses
    // of a journal agree exactly.
    const auto mono = std::chrono::duration<double, std::milli>(last_update_.time_since_epoch()).count();
    // Unlike mono_ms, the wall time is taken while recording, so it can lie slightly later than
    // the pose.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    nlohmann::json line = {
        {"mono_ms", std::round(mono * 1000.0) / 1000.0},
        {"wall_ms", wall},
        {"op", operation},
        {"args", std::move(arguments)},
        {"result", std::move(result)},
        {"pose", {{"x", x_}, {"y", y_}, {"heading", heading_}}},
    };
    for (auto& [key, value] : extra.items()) {
        line[key] = value;
    }
    // Replacement instead of an exception for malformed UTF-8 in a caller's text.
    journal_.append(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace Varco::Nimbrel
