// The job tests start this very program as their child: "--child MODE" selects what it does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

int runChild(const std::string& mode) {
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
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "--echo") == 0) {
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]", argv[i]);
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
