# The tests of the Windows build, run under Wine by scripts/test-windows.sh: the portable tests
# that make no POSIX call of their own, and the tests of the Windows halves. GoogleTest comes
# from its sources (Debian googletest), built for Windows here.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

function(quorix_windows_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE torvane_core gtest_main gmock)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    # The support code's temporary folders and environment, the POSIX way.
    target_compile_options(${name} PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/win32/PosixShim.h)
    add_test(NAME ${name} COMMAND ${name})
endfunction()

quorix_windows_test(SystemTests
    System/ExceptionTest.cpp
    System/CountedHandleTest.cpp
    System/CommandLineOptionsTest.cpp
    System/StringUtilsTest.cpp
)
quorix_windows_test(LoggerTests
    Logger/LogCommonsTest.cpp
    Logger/LoggerUnitTest.cpp
)
quorix_windows_test(TimeTests
    Time/DateTimeTest.cpp
    Time/TimerTest.cpp
)
quorix_windows_test(FileTests
    File/LockFileTest.cpp
)
quorix_windows_test(ConfigTests
    Config/ConfReaderTest.cpp
)
quorix_windows_test(ProcessTests
    Process/ProcTextTest.cpp
)
quorix_windows_test(TorvaneTests
    Torvane/AnalysisRunTest.cpp
    Torvane/RulesReaderTest.cpp
    Torvane/DisableDecisionTest.cpp
    Torvane/FreezeLogTest.cpp
    Torvane/LicenseUsageTest.cpp
    Torvane/PrimeTimeTableTest.cpp
)
target_compile_definitions(TorvaneTests PRIVATE SOURCE_ETC="${PROJECT_SOURCE_DIR}/etc"
                                              TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
                                              SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures/lmstat")

# The Windows halves themselves; the process tests start their own program as the child.
quorix_windows_test(WindowsPlatformTests
    win32/PlatformTest.cpp
    win32/IpcTest.cpp
    win32/ProcessInstanceTest.cpp
)
target_link_libraries(WindowsPlatformTests PRIVATE gtest)

# The counter service: its answers, its readings, and perfctrd.exe in a console and as a service.
quorix_windows_test(AgentTests
    agents/CounterServiceTest.cpp
    win32/CounterServiceWindowsTest.cpp
)
target_link_libraries(AgentTests PRIVATE perfctr_service)
add_dependencies(AgentTests perfctrd)

# The monitor end to end: torvane.exe and the counter service on copies of a sleeping program.
# The helper's name must not end in "Tests": test-windows.sh runs every *Tests.exe.
add_executable(e2e-sleep win32/SleepMain.cpp)
quorix_windows_test(WindowsEndToEndTests win32/MonitorE2ETest.cpp win32/MonitorSetup.cpp)
target_compile_definitions(WindowsEndToEndTests PRIVATE
    SOURCE_ETC="${PROJECT_SOURCE_DIR}/etc"
    TORVANE_BINARY="$<TARGET_FILE:torvane>"
    PERFCTRD_BINARY="$<TARGET_FILE:perfctrd>"
    SLEEP_BINARY="$<TARGET_FILE:e2e-sleep>")
add_dependencies(WindowsEndToEndTests torvane perfctrd e2e-sleep)
