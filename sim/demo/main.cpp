// parlen-demo WORK_DIR: plays the demo scene against a parlen process in simulation. The virtual
// sound card must be running and named by the environment (scripts/demo does both).

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "demo_scene.h"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::cerr << "usage: parlen-demo PARLEN_EXECUTABLE WORK_DIR\n";
        return 2;
    }
    // parlen runs in the work directory's bin/, so relative paths are resolved here.
    parlen::sim::DemoScene scene(std::filesystem::absolute(argv[1]), std::filesystem::absolute(argv[2]));
    return scene.run() ? 0 : 1;
}
