/*
 * Checks parseRequest with one table row per case. Each row gives a request text, the expected
 * verdict, the expected chain of actions and some fields. field() renders those fields as text, so
 * each row compares in plain strings. The rows cover defaults, every key, lenient numbers, strict
 * pids, the splitting of license and debug lines, restart lines and CRLF line ends. Finally,
 * Disabler::parameterPathOf is checked on arguments with and without surrounding quotes.
 */
#include "disabler/RequestParser.h"
#include "disabler/Disabler.h"

#include <gtest/gtest.h>

#include <map>

using namespace Quorix;

namespace {

// Quotes make an empty string show as "" rather than as nothing.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Joins the chain's action names with spaces; an empty chain gives an empty string.
std::string chainText(const std::vector<ActionType>& chain) {
    std::string text;
    for (const ActionType type : chain) {
        // The space goes before every name but the first.
        text += text.empty() ? "" : " ";
        switch (type) {
        case ActionType::SUSPEND:
            text += "suspend";
            break;
        case ActionType::RESUME:
            text += "resume";
            break;
        case ActionType::TERMINATE:
            text += "terminate";
            break;
        case ActionType::TERMINATE_END:
            text += "terminateEnd";
            break;
        case ActionType::RESTART:
            text += "restart";
            break;
        case ActionType::QUIT:
            text += "quit";
            break;
        case ActionType::CLOSE:
            text += "close";
            break;
        case ActionType::STANDBY:
            text += "standby";
            break;
        }
    }
    return text;
}

// One field of the parsed request as text, strings quoted so that empty ones show.
std::string field(const ParsedRequest& request, const std::string& name) {
    // Dereferences event, so every row that lists fields needs a parsed event, rejected rows
    // included.
    const DisableEvent& event = *request.event;
    const RequestSettings& settings = request.settings;
    std::string text;
    if (name == "ref")
        return quoted(event.reference);
    // One 'pid "command"' per process, joined by ', '; a bare pid shows an empty command.
    if (name == "procs") {
        for (const ProcessEntry& process : event.processes)
            text += (text.empty() ? "" : ", ") + std::to_string(process.pid) + " " +
                    quoted(process.commandLine);
        return text;
    }
    // For each license: feature, check lines in brackets, then remove command, with licenses
    // joined by '; '. The rows show that a license line splits at its first two '#' and its check
    // lines at each pair of tabs. 'a b\t\tc' gives two check lines, four tabs leave an empty one
    // between, and two trailing tabs an empty last one. 'rm #1' keeps its later '#'.
    if (name == "licenses") {
        for (const LicenseEntry& license : event.licenses) {
            std::string checks;
            for (const std::string& check : license.checkLines)
                checks += (checks.empty() ? "" : ", ") + quoted(check);
            text += (text.empty() ? "" : "; ") + quoted(license.feature) + " [" + checks + "] " +
                    quoted(license.removeCommand);
        }
        return text;
    }
    if (name == "timeout")
        return std::to_string(event.timeoutSeconds);
    if (name == "irq")
        return std::to_string(event.irqSeconds);
    // Brackets show an empty list as [] and a single empty command as [""].
    if (name == "restart") {
        for (const std::string& command : event.restartCommands)
            text += (text.empty() ? "" : ", ") + quoted(command);
        return "[" + text + "]";
    }
    // The port reads as 0 when it is missing, above 65535 or beyond an int.
    if (name == "server")
        return quoted(settings.serverHost) + ":" + std::to_string(settings.serverPort);
    if (name == "standby")
        return quoted(settings.standbyProgram) + " " + quoted(settings.standbyLevel) + " " +
               quoted(settings.standbyReleaseDelay);
    // Level, folder, name and pids from the tab-separated 'debug=' line.
    if (name == "debug")
        return std::to_string(settings.debugLevel) + " " + quoted(settings.debugDirectory) + " " +
               quoted(settings.debugName) + " " + quoted(settings.debugPids);
    if (name == "reason")
        return request.reason;
    // The kept lines without comments and blank lines, each ending in '\n', with outer blanks
    // trimmed and inner ones kept.
    if (name == "lines")
        return request.lines;
    // A misspelt field name fails the row instead of comparing empty text.
    ADD_FAILURE() << "no field " << name;
    return {};
}

struct RequestCase {
    const char* name;
    std::string text;
    ParsedRequest::Verdict verdict;
    const char* chain; // the chain of an accepted or invalid request, else empty
    // Only the fields listed here are compared.
    std::map<std::string, std::string> fields;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestParserTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestParserTest, Reads) {
    const RequestCase& c = GetParam();
    const ParsedRequest request = parseRequest(c.text);
    // The reason is printed so that a wrong verdict shows why.
    EXPECT_EQ(request.verdict, c.verdict) << request.reason;
    // accepted() is true exactly for ACCEPTED, and reason is empty exactly then.
    EXPECT_EQ(request.accepted(), c.verdict == ParsedRequest::ACCEPTED);
    EXPECT_EQ(request.reason.empty(), request.accepted()) << request.reason;
    EXPECT_EQ(chainText(request.chain), c.chain);
    for (const auto& [name, expected] : c.fields)
        EXPECT_EQ(field(request, name), expected) << name;
}

// Short names keep the table rows readable.
constexpr auto ACCEPTED = ParsedRequest::ACCEPTED;
constexpr auto NO_METHOD = ParsedRequest::NO_METHOD;
constexpr auto INVALID_CHAIN = ParsedRequest::INVALID_CHAIN;
constexpr auto RESTART_BEFORE_METHOD = ParsedRequest::RESTART_BEFORE_METHOD;
constexpr auto BAD_PROCESS_ID = ParsedRequest::BAD_PROCESS_ID;

// A suspend is followed by resume and then close; 'susp' is accepted as the same method.
constexpr const char* suspendChain = "suspend resume close";
// method=term gives terminate then terminateEnd, with no close; a bare pid makes this chain
// invalid.
constexpr const char* terminateChain = "terminate terminateEnd";
// Method and reference only; each row adds its own proc lines.
const std::string suspendHead = "method=suspend\nref=cad\n";

// Defaults are timeout 2, irq 0, standby level 1 and delay 120. A later method line replaces an
// earlier one only when its value is known, and keys are case-sensitive. Pids are strict: zero, a
// sign, letters, an empty pid or more than 2147483647 reject the request, and the reason quotes
// the first bad one while valid pids stay. timeout, irq and the debug level read leading digits
// and saturate at the int limits. Each restart line adds 'restart close', and 'restart=all' adds
// no command.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequestParserTest,
    testing::Values(
        RequestCase{"SuspendWithDefaults",
                    suspendHead + "proc=10\n",
                    ACCEPTED,
                    suspendChain,
                    {{"ref", "\"cad\""},
                     {"procs", "10 \"\""},
                     {"licenses", ""},
                     {"timeout", "2"},
                     {"irq", "0"},
                     {"restart", "[]"},
                     {"server", "\"\":0"},
                     {"standby", "\"\" \"1\" \"120\""},
                     {"debug", "0 \"\" \"\" \"\""},
                     {"lines", "method=suspend\nref=cad\nproc=10\n"}}},
        RequestCase{"EveryKey",
                    "method=susp\nref=cad app\nproc=10:/opt/cad/bin/cad -x a=b\ntimeout=30\n"
                    "irq=15\nlicense=CAD#check 1#release CAD\nserver=lic1:27000\n"
                    "standby-program=/sbin/standby\nstandby-level=3\n"
                    "standby-release-license-delay=60\nexclude-term-button=true\nunknown=1\n",
                    ACCEPTED,
                    suspendChain,
                    {{"ref", "\"cad app\""},
                     {"procs", "10 \"/opt/cad/bin/cad -x a=b\""},
                     {"licenses", "\"CAD\" [\"check 1\"] \"release CAD\""},
                     {"timeout", "30"},
                     {"irq", "15"},
                     {"server", "\"lic1\":27000"},
                     {"standby", "\"/sbin/standby\" \"3\" \"60\""}}},
        RequestCase{"EachMethodsChain", "method=resume\nproc=10\n", ACCEPTED, "resume close", {}},
        RequestCase{"StandbyNeedsNothing", "method=standby\n", ACCEPTED, "standby close", {}},
        RequestCase{
            "RestartMethod", "method=restart\nproc=10:cad\n", ACCEPTED, "restart close", {}},
        RequestCase{"RestartBeforeMethod",
                    "restart=all\n" + suspendHead + "proc=10:cad\n",
                    RESTART_BEFORE_METHOD,
                    "",
                    {{"procs", "10 \"cad\""}}},
        RequestCase{"SecondMethodWins",
                    suspendHead + "method=term\nmethod=bogus\nproc=10:cad\n",
                    ACCEPTED,
                    terminateChain,
                    {}},
        RequestCase{"MethodInCapitalsIgnored",
                    "method=SUSP\nMethod=susp\nref=cad\nproc=10\n",
                    NO_METHOD,
                    "",
                    {{"procs", "10 \"\""}}},
        RequestCase{"LicenseWithTwoCheckLines",
                    suspendHead + "proc=10\nlicense=CAD#a b\t\tc#rm #1\nlicense=VIEW\n",
                    ACCEPTED,
                    suspendChain,
                    {{"licenses", "\"CAD\" [\"a b\", \"c\"] \"rm #1\"; \"VIEW\" [] \"\""}}},
        RequestCase{"LicenseWithAnEmptyCheckLineBetween",
                    suspendHead + "proc=10\nlicense=CAD#a\t\t\t\tb#rm\n",
                    ACCEPTED,
                    suspendChain,
                    {{"licenses", "\"CAD\" [\"a\", \"\", \"b\"] \"rm\""}}},
        RequestCase{"LicenseWithATrailingTwoTab",
                    suspendHead + "proc=10\nlicense=CAD#a\t\t#rm\n",
                    ACCEPTED,
                    suspendChain,
                    {{"licenses", "\"CAD\" [\"a\", \"\"] \"rm\""}}},
        RequestCase{"LicenseWithNothingAfterTheFeature",
                    suspendHead + "proc=10\nlicense=feat##\n",
                    ACCEPTED,
                    suspendChain,
                    {{"licenses", "\"feat\" [] \"\""}}},
        RequestCase{"ServerWithoutPort",
                    "method=standby\nserver=lic1\n",
                    ACCEPTED,
                    "standby close",
                    {{"server", "\"lic1\":0"}}},
        RequestCase{"ServerPortOutOfRange",
                    "method=standby\nserver=lic1:70000\n",
                    ACCEPTED,
                    "standby close",
                    {{"server", "\"lic1\":0"}}},
        RequestCase{"ServerPortLimits",
                    "method=standby\nserver=a:0\nserver=b: 65535x\n",
                    ACCEPTED,
                    "standby close",
                    {{"server", "\"b\":65535"}}},
        RequestCase{"ServerPortBeyondAnInt",
                    "method=standby\nserver=lic1:99999999999\n",
                    ACCEPTED,
                    "standby close",
                    {{"server", "\"lic1\":0"}}},
        RequestCase{"PidZero",
                    suspendHead + "proc=0\n",
                    BAD_PROCESS_ID,
                    "",
                    {{"procs", ""}, {"reason", "Invalid process id \"0\""}}},
        RequestCase{"PidMinusOne",
                    suspendHead + "proc=-1:cad\n",
                    BAD_PROCESS_ID,
                    "",
                    {{"procs", ""}, {"reason", "Invalid process id \"-1\""}}},
        RequestCase{"PidWithASign", suspendHead + "proc=+5\n", BAD_PROCESS_ID, "", {{"procs", ""}}},
        RequestCase{"PidNotANumber", suspendHead + "proc=x\n", BAD_PROCESS_ID, "", {{"procs", ""}}},
        RequestCase{"PidMissing", suspendHead + "proc=:cad\n", BAD_PROCESS_ID, "", {{"procs", ""}}},
        RequestCase{"PidBeyondAnInt",
                    suspendHead + "proc=99999999999\n",
                    BAD_PROCESS_ID,
                    "",
                    {{"procs", ""}}},
        RequestCase{"PidJustBeyondAnInt",
                    suspendHead + "proc=2147483648\n",
                    BAD_PROCESS_ID,
                    "",
                    {{"procs", ""}}},
        RequestCase{"LargestPid",
                    suspendHead + "proc=2147483647\n",
                    ACCEPTED,
                    suspendChain,
                    {{"procs", "2147483647 \"\""}}},
        // The first fault is reported; the valid pids are kept for the rejection's reply.
        RequestCase{"BadPidAmongGoodOnes",
                    suspendHead + "proc=10\nproc=4x\nproc=0\nproc=20:cad\n",
                    BAD_PROCESS_ID,
                    "",
                    {{"procs", "10 \"\", 20 \"cad\""}, {"reason", "Invalid process id \"4x\""}}},
        RequestCase{"CommandWithADriveLetter",
                    suspendHead + "proc= 12 :C:\\apps\\cad.exe -f a:b\n",
                    ACCEPTED,
                    suspendChain,
                    {{"procs", "12 \"C:\\apps\\cad.exe -f a:b\""}}},
        RequestCase{"BarePidResumes",
                    "method=resume\nproc=10\n",
                    ACCEPTED,
                    "resume close",
                    {{"procs", "10 \"\""}}},
        RequestCase{"BarePidCannotBeTerminated",
                    "method=term\nref=cad\nproc=10:cad\nproc=20\n",
                    INVALID_CHAIN,
                    terminateChain,
                    {}},
        RequestCase{"SuspendWithoutReference",
                    "method=suspend\nproc=10\n",
                    INVALID_CHAIN,
                    suspendChain,
                    {}},
        RequestCase{"SuspendWithoutProcess", suspendHead, INVALID_CHAIN, suspendChain, {}},
        RequestCase{"TimeoutWithALetter",
                    suspendHead + "proc=10\ntimeout=30x\n",
                    ACCEPTED,
                    suspendChain,
                    {{"timeout", "30"}}},
        RequestCase{"TimeoutEmpty",
                    suspendHead + "proc=10\ntimeout=\n",
                    ACCEPTED,
                    suspendChain,
                    {{"timeout", "0"}}},
        RequestCase{"NumbersSaturate",
                    suspendHead + "proc=10\ntimeout=99999999999\nirq=-99999999999\n",
                    ACCEPTED,
                    suspendChain,
                    {{"timeout", "2147483647"}, {"irq", "-2147483648"}}},
        RequestCase{"WhiteSpaceAroundKeyAndEquals",
                    " \tmethod \t= \tsuspend\t \n  ref = cad app  \n\tproc =\t10\n# c\n\n",
                    ACCEPTED,
                    suspendChain,
                    {{"ref", "\"cad app\""},
                     {"lines", "method \t= \tsuspend\nref = cad app\nproc =\t10\n"}}},
        RequestCase{"Utf8ReferenceKeepsItsLastBytes",
                    "method=suspend\nref=\xc3\x9c"
                    "ber Caf\xc3\xa9\nproc=10\n",
                    ACCEPTED,
                    suspendChain,
                    {{"ref", "\"\xc3\x9c"
                             "ber Caf\xc3\xa9\""}}},
        RequestCase{"ReferenceWithEquals",
                    "method=suspend\nref=a=b\nproc=10\n",
                    ACCEPTED,
                    suspendChain,
                    {{"ref", "\"a=b\""}}},
        RequestCase{"RestartAloneHasAnEmptyCommand",
                    suspendHead + "proc=10:cad\nrestart\n",
                    ACCEPTED,
                    "suspend restart close resume close",
                    {{"restart", "[\"\"]"}}},
        RequestCase{"RestartAllAddsNoCommand",
                    suspendHead + "proc=10:cad\nrestart=all\nrestart = cad -r\n",
                    ACCEPTED,
                    "suspend restart close restart close resume close",
                    {{"restart", "[\"cad -r\"]"}}},
        RequestCase{"RestartNeedsCommandLines",
                    suspendHead + "proc=10\nrestart=all\n",
                    INVALID_CHAIN,
                    "suspend restart close resume close",
                    {}},
        RequestCase{"CrLfLineEnds",
                    "method=term\r\nref=cad\r\nproc=10:cad -x\r\ntimeout=5\r\n",
                    ACCEPTED,
                    terminateChain,
                    {{"ref", "\"cad\""},
                     {"procs", "10 \"cad -x\""},
                     {"timeout", "5"},
                     {"lines", "method=term\nref=cad\nproc=10:cad -x\ntimeout=5\n"}}},
        RequestCase{
            "CommentsAndBlankLinesOnly", "# a\n\n \t \n\t# b\r\n", NO_METHOD, "", {{"lines", ""}}},
        RequestCase{"EmptyText", "", NO_METHOD, "", {}},
        RequestCase{"DebugLine",
                    "method=standby\ndebug=3x\t/var/log/q\tbob\t10 20\n",
                    ACCEPTED,
                    "standby close",
                    {{"debug", "3 \"/var/log/q\" \"bob\" \"10 20\""}}},
        RequestCase{"DebugLineWithLevelOnly",
                    "method=standby\ndebug= 2\n",
                    ACCEPTED,
                    "standby close",
                    {{"debug", "2 \"\" \"\" \"\""}}}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// The program's argument may come with the quotes of the command line that started it.
TEST(ParameterPathOf, RemovesOnePairOfSurroundingQuotes) {
    // Only one matching pair of double or single quotes around the whole argument is removed.
    // Mismatched or lone quotes stay, and '""' gives an empty path.
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/a b.request", "/tmp/a b.request"},
        {"\"/tmp/a b.request\"", "/tmp/a b.request"},
        {"'/tmp/a.request'", "/tmp/a.request"},
        {"\"\"/tmp/a.request\"\"", "\"/tmp/a.request\""},
        {"\"/tmp/a.request'", "\"/tmp/a.request'"},
        {"\"/tmp/a.request", "\"/tmp/a.request"},
        {"\"\"", ""},
        {"\"", "\""},
        {"", ""},
    };
    // The argument is printed so that a failing row shows which one it was.
    for (const auto& [argument, path] : cases)
        EXPECT_EQ(Disabler::parameterPathOf(argument), path) << argument;
}

} // namespace
