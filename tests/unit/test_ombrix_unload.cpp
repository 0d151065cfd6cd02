// Unloading libombrix: its signal listener thread is joined, SIGUSR1 and SIGUSR2 get their
// earlier dispositions back and its logger leaves the process-wide registry.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

namespace {

// Threads of this process with the name the library gives its signal listener.
size_t listenerThreads() {
    size_t found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        found += name == "ombrix-signals" ? 1 : 0;
    }
    return found;
}

void (*handlerOf(int signal))(int) {
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

TEST(OmbrixUnload, UnloadingJoinsTheListenerAndGivesTheSignalsBack) {
    ASSERT_NE(std::signal(SIGUSR1, SIG_IGN), SIG_ERR);
    ASSERT_NE(std::signal(SIGUSR2, SIG_IGN), SIG_ERR);
    ASSERT_EQ(listenerThreads(), 0u);

    void* library = ::dlopen(OMBRIX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    EXPECT_EQ(listenerThreads(), 1u);
    EXPECT_NE(handlerOf(SIGUSR1), SIG_IGN);
    EXPECT_NE(handlerOf(SIGUSR2), SIG_IGN);
    EXPECT_NE(spdlog::get("ombrix"), nullptr);

    ASSERT_EQ(::dlclose(library), 0);
    if (::dlopen(OMBRIX_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr) {
        GTEST_SKIP() << "the dynamic loader kept the library mapped";
    }
    EXPECT_EQ(listenerThreads(), 0u);
    EXPECT_EQ(handlerOf(SIGUSR1), SIG_IGN);
    EXPECT_EQ(handlerOf(SIGUSR2), SIG_IGN);
    EXPECT_EQ(spdlog::get("ombrix"), nullptr);
    // A handler or a logger left behind in the unmapped library would crash here or at exit.
    std::raise(SIGUSR1);
    std::raise(SIGUSR2);
    spdlog::set_level(spdlog::level::info);
}

}  // namespace
