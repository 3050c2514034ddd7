// The job tests start this very program as their child: "--child MODE" selects what it does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// What a detached start hands its program, into the file at path: the parent's id, the session's
// id, how many descriptors past the standard ones it has, and the
// blocked and ignored signal masks.
int describeSelf(const std::string& path) {
    std::string blocked;
    std::string ignored;
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0)
                blocked = line.substr(line.find_last_of(" \t") + 1);
            if (line.rfind("SigIgn:", 0) == 0)
                ignored = line.substr(line.find_last_of(" \t") + 1);
        }
    }
    int extra = 0;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return 98;
    while (const dirent* entry = ::readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(descriptors))
            ++extra;
    }
    ::closedir(descriptors);
    {
        std::ofstream(path + ".part") << ::getppid() << ' ' << ::getsid(0) << ' ' << extra << ' '
                                      << blocked << ' ' << ignored << '\n';
    }
    return std::rename((path + ".part").c_str(), path.c_str()) == 0 ? 0 : 97;
}

int runChild(const std::string& mode, const char* argument) {
    if (mode == "print") {
        for (int line = 0; line < 2000; ++line)
            std::printf("line %04d of the child's output\n", line);
        std::fprintf(stderr, "a warning\n");
        return 7;
    }
    if (mode == "close-and-stay") {
        std::fclose(stdout);
        ::sleep(30);
        return 0;
    }
    if (mode == "silent") {
        ::sleep(30);
        return 0;
    }
    if (mode == "stay" && argument) {
        std::ofstream(argument) << ::getpid() << '\n';
        ::sleep(30);
        return 0;
    }
    if (mode == "stubborn") {
        std::signal(SIGTERM, SIG_IGN);
        std::fclose(stdout);
        ::sleep(30);
        return 0;
    }
    return 99;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0 && std::strcmp(argv[2], "describe") == 0)
        return describeSelf(argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (argc >= 2 && std::strcmp(argv[1], "--echo") == 0) {
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]", argv[i]);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
