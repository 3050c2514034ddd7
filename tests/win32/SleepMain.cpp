// Windows only: the application the end-to-end tests start in copies under the names the rules
// give; it sleeps for the seconds its argument says (300 without one).
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
    ::Sleep(static_cast<DWORD>(seconds) * 1000U);
    return 0;
}
