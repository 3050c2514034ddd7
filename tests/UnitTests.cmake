# One test program per module (see quorix_test in CMakeLists.txt).
quorix_test(SystemTests unit
    System/ExceptionTest.cpp
    System/CountedHandleTest.cpp
    System/MonopolyTest.cpp
    System/CommandLineOptionsTest.cpp
    System/StringUtilsTest.cpp
    System/RegistryTest.cpp
    System/InventoryOpsTest.cpp
)
quorix_test(LoggerTests unit
    Logger/LogCommonsTest.cpp
    Logger/LoggerUnitTest.cpp
    Logger/LoggerAgentTest.cpp
)
quorix_test(TimeTests unit
    Time/DateTimeTest.cpp
    Time/TimerTest.cpp
)
quorix_test(FileTests unit
    File/FileUtilsTest.cpp
    File/LockFileTest.cpp
    File/FilePlainTest.cpp
)
quorix_test(ConfigTests unit
    Config/ConfReaderTest.cpp
)
quorix_test(TorvaneTests unit
    Torvane/TorvaneInitTest.cpp
    Torvane/RulesReaderTest.cpp
    Torvane/StatusStoreTest.cpp
    Torvane/FreezeLogTest.cpp
    Torvane/AnalysisRunTest.cpp
    Torvane/ActivitySourcesTest.cpp
    Torvane/DecisionTest.cpp
    Torvane/DisableDecisionTest.cpp
    Torvane/LicenseUsageTest.cpp
    Torvane/PrimeTimeTableTest.cpp
    Torvane/StatusReportTest.cpp
)
target_compile_definitions(TorvaneTests PRIVATE SOURCE_ETC="${PROJECT_SOURCE_DIR}/etc"
                                              TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
                                              SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures/lmstat")
quorix_test(ReportTests unit
    report/FreezeLogImportTest.cpp
    report/ReportRecordsTest.cpp
    report/WhatIfTest.cpp
    report/HtmlReportTest.cpp
)
target_link_libraries(ReportTests PRIVATE report_core)
target_compile_definitions(ReportTests PRIVATE REPORT_BINARY="$<TARGET_FILE:torvane-report>")
add_dependencies(ReportTests torvane-report)
# The PostgreSQL store against a throw-away server that the fixture starts and stops.
set(postgres_state ${CMAKE_CURRENT_BINARY_DIR}/postgres-test.state)
set(postgres_script ${CMAKE_CURRENT_SOURCE_DIR}/report/postgres-server.sh)
add_test(NAME PostgresServerStart COMMAND ${postgres_script} start ${postgres_state})
add_test(NAME PostgresServerStop COMMAND ${postgres_script} stop ${postgres_state})
set_tests_properties(PostgresServerStart PROPERTIES FIXTURES_SETUP postgres_server LABELS unit
                                                    TIMEOUT 240)
set_tests_properties(PostgresServerStop PROPERTIES FIXTURES_CLEANUP postgres_server LABELS unit
                                                   TIMEOUT 120)
add_executable(PostgresReportTests report/PostgresStoreTest.cpp)
target_link_libraries(PostgresReportTests PRIVATE report_core torvane_core GTest::gtest_main)
target_include_directories(PostgresReportTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(PostgresReportTests PRIVATE
    REPORT_BINARY="$<TARGET_FILE:torvane-report>" POSTGRES_SERVER_SCRIPT="${postgres_script}")
add_dependencies(PostgresReportTests torvane-report)
gtest_discover_tests(PostgresReportTests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit
    FIXTURES_REQUIRED postgres_server ENVIRONMENT TORVANE_TEST_POSTGRES=${postgres_state})
quorix_test(ProcessTests unit
    Process/ProcTextTest.cpp
    Process/ProcessTest.cpp
)
quorix_test(IPCTests unit
    IPC/MailSlotTest.cpp
    IPC/NamedPipeTest.cpp
)

# The job tests start their own program as the child, so it has a main of its own.
add_executable(JobTests JobInstance/ChildMain.cpp JobInstance/JobRunnerTest.cpp)
target_link_libraries(JobTests PRIVATE torvane_core GTest::gtest GTest::gmock)
target_include_directories(JobTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(JobTests PRIVATE EXEC_BINARY="$<TARGET_FILE:exec>")
add_dependencies(JobTests exec)
gtest_discover_tests(JobTests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)

quorix_test(DisablerTests unit
    disabler/RequestParserTest.cpp
    disabler/ReplyFileTest.cpp
    disabler/DebugLogTest.cpp
    disabler/DisablerCoreTest.cpp
    disabler/FrozenDialogTest.cpp
    disabler/StopGuardTest.cpp
    disabler/SystemProcessControlTest.cpp
    disabler/LicenseUsageTableTest.cpp
    disabler/LicenseRemoverTest.cpp
    disabler/LicenseCheckerTest.cpp
    disabler/ExecToolRunnerTest.cpp
)
target_link_libraries(DisablerTests PRIVATE disabler_core)
add_dependencies(DisablerTests exec)
target_compile_definitions(DisablerTests PRIVATE EXEC_BINARY="$<TARGET_FILE:exec>"
                                               TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures"
                                               SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures/lmstat")

# Each writer of the system once in a child, under a shim (LD_PRELOAD) that fails or kills one
# of its file calls.
add_library(torvane-fault-shim SHARED fault/FaultShim.cpp)
target_link_libraries(torvane-fault-shim PRIVATE ${CMAKE_DL_LIBS})
add_executable(fault-writer fault/FaultWriter.cpp)
target_link_libraries(fault-writer PRIVATE torvane_core disabler_core)
target_include_directories(fault-writer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
quorix_test(FaultTests unit fault/FaultInjectionTest.cpp)
target_compile_definitions(FaultTests PRIVATE FAULT_SHIM="$<TARGET_FILE:torvane-fault-shim>"
                                              FAULT_WRITER="$<TARGET_FILE:fault-writer>")
add_dependencies(FaultTests torvane-fault-shim fault-writer)

# The window tests start an X server of their own, and their own program as the window's owner.
if(NOT WIN32)
    add_executable(X11Tests disabler/X11WindowsTest.cpp)
    target_link_libraries(X11Tests PRIVATE disabler_core X11::X11 GTest::gtest)
    target_include_directories(X11Tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    gtest_discover_tests(X11Tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)

    # The activity recorder on an X server of its own; XTEST sends the input.
    if(NOT X11_XTest_FOUND)
        message(FATAL_ERROR "The XTEST library (Debian libxtst-dev) is missing")
    endif()
    add_executable(SessionRecorderTests agents/ActivityRecorderTest.cpp)
    target_link_libraries(SessionRecorderTests PRIVATE session_recorder torvane_core X11::X11
                          X11::Xtst GTest::gtest)
    target_include_directories(SessionRecorderTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    gtest_discover_tests(SessionRecorderTests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)

    # GNOME's idle monitor on a session bus of the test's own (dbus-daemon).
    add_executable(MutterIdleMonitorTests agents/MutterIdleMonitorTest.cpp)
    target_link_libraries(MutterIdleMonitorTests PRIVATE session_recorder PkgConfig::SYSTEMD
                          GTest::gtest_main)
    target_include_directories(MutterIdleMonitorTests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    gtest_discover_tests(MutterIdleMonitorTests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)
endif()

quorix_test(AgentTests unit
    agents/CounterServiceTest.cpp
    agents/posix/CounterServiceMachineTest.cpp
    agents/LicenseServerTest.cpp
    agents/HostAgentTest.cpp
    agents/SessionAgentProgramTest.cpp
    agents/CoreAgentTest.cpp
    e2e/ProgramRunner.cpp
)
target_link_libraries(AgentTests PRIVATE perfctr_service licence_server session_agent disabler_core
                                         core_agent)
target_compile_definitions(AgentTests PRIVATE SOURCE_ETC="${PROJECT_SOURCE_DIR}/etc"
                                              SESSION_AGENT_BINARY="$<TARGET_FILE:quorix-session-agent>")
add_dependencies(AgentTests quorix-session-agent)
