/*
 * Drives the report program end to end. Each test writes freeze-log text and imports it into a
 * fresh SQLite database with the program's import command. It then runs the html command under a
 * chosen TZ and reads back the written page and the error output. run builds one run's log text
 * from Record values, tableOf pulls the data cells of one page table by its id, and count counts
 * occurrences, so tests check figures, escaping, limits and refusals without a full HTML parser.
 * The HtmlReport fixture gives each test its own temporary folder for logs, database, page and
 * captured output.
 */
#include "support/OtherAccount.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sys/stat.h>

namespace {

// 2024-03-05 09:00 UTC, a Tuesday.
constexpr long long nine = 1709629200;

// One record of a run: features is split on whitespace into one log row per feature, and idle,
// disable and type go into every one of those rows as written, so an empty idle leaves that field
// empty.
struct Record {
    std::string application;
    std::string user;
    std::string features;
    std::string idle;
    std::string disable;
    std::string type;
    std::string decision; // comment lines after the rows
};

// Builds one run's text: a header whose log time is nine plus offset and whose round is offset /
// 300 + 1, with a fixed 300-second interval. Offset 300 therefore gives round 2 at 09:05. Each
// record's rows follow, then its decision lines.
std::string run(long long offset, const std::vector<Record>& records,
                const std::string& host = "ws12") {
    std::string text = "@log-time=" + std::to_string(nine + offset) +
                       "\r\n@log-interval=300\r\n@log-round=" + std::to_string(offset / 300 + 1) +
                       "\r\n@host=" + host + "\r\n";
    for (const Record& record : records) {
        std::istringstream features(record.features);
        for (std::string feature; features >> feature;)
            text += "rule:" + record.application + ":" + record.user +
                    ":10:/opt/x:flex:lic:" + feature + ":1.5:1:0:0:0:0:90:" + record.idle +
                    ":1:" + record.disable + ":" + record.type + ":2\r\n";
        // A non-empty decision already ends in CRLF, so this CRLF adds the empty line that closes
        // the record.
        text += record.decision + "\r\n";
    }
    return text;
}

// Reads the whole file; a file that does not exist reads as an empty string, so a page the program
// never wrote compares as empty.
std::string read(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

using Rows = std::vector<std::vector<std::string>>;

// The data rows of the page's table with the id; escaped text holds no '<', so a cell that
// does would break the table apart.
Rows tableOf(const std::string& html, const std::string& id) {
    // Without this table the result is one row naming it, so an expected empty table cannot match
    // a missing one and the failure shows the id.
    const std::size_t start = html.find("<table id=\"" + id + "\">");
    if (start == std::string::npos)
        return {{"no table " + id}};
    // Takes text up to the first closing tag after the opening one, so the page's tables must not
    // nest.
    const std::string table = html.substr(start, html.find("</table>", start) - start);
    Rows rows;
    // Non-greedy and written with [\s\S] so a row that spans lines stays one match and never
    // swallows the next row.
    const std::regex row("<tr>([\\s\\S]*?)</tr>");
    const std::regex cell("<td[^>]*>([^<]*)</td>");
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row);
         r != std::sregex_iterator(); ++r) {
        const std::string line = (*r)[1];
        std::vector<std::string> cells;
        for (auto c = std::sregex_iterator(line.begin(), line.end(), cell);
             c != std::sregex_iterator(); ++c)
            cells.push_back((*c)[1]);
        // Rows without td cells, such as a header row of th cells, are dropped, so only data rows
        // are compared.
        if (!cells.empty())
            rows.push_back(cells);
    }
    return rows;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // Searching again from at + 1 counts overlapping occurrences too.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

class HtmlReport : public testing::Test {
protected:
    // Imports the log as one hour's file of its own folder.
    void import(const std::string& log) {
        const std::string logs = folder / "logs";
        // create_directory leaves an existing folder alone; every call writes the same file name,
        // so a second import in one test would replace the first text.
        std::filesystem::create_directory(logs);
        // The file name fixes host ws12 and hour 2024-03-05T9 whatever the header inside says, and
        // the title line is put in front as the monitor writes it.
        std::ofstream(logs + "/freeze_ws12-20240305T9.data", std::ios::binary)
            << "Quorix Freeze Log\r\n\r\n" + log;
        // ASSERT in this void helper returns only from import; the test body carries on, so a
        // failed import also shows as later mismatches.
        ASSERT_EQ(std::system((std::string(REPORT_BINARY) + " import --db " + database + " " +
                               logs + " >/dev/null")
                                  .c_str()),
                  0);
    }

    // The exit code of torvane-report html with the arguments; the page and messages are read.
    int html(const std::string& arguments, const std::string& zone = "UTC") {
        // TZ set in front of the command affects only that process; stdout goes to out and stderr
        // to err, while the page itself is read from output, the path given in the arguments.
        const int status = std::system(("TZ=" + zone + " " + REPORT_BINARY + " html " + arguments +
                                        " >" + folder / "out" + " 2>" + folder / "err")
                                           .c_str());
        page = read(output);
        errors = read(folder / "err");
        // A run ended by a signal gives -1, which matches no expected exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // folder is declared first, so it exists before database and output take paths inside it; the
    // members must keep this order.
    QuorixTest::TempDir folder;
    const std::string database = folder / "freeze.sqlite";
    const std::string output = folder / "report.html";
    std::string page;
    std::string errors;
};

TEST_F(HtmlReport, FiguresOfThePeriodAndFilters) {
    // alice's cad (two licences) idles, is disabled for 25 minutes until it resumes; bob's
    // viewer idles past the run's interval twice.
    import(run(0, {{"cad", "alice", "CAD SOLVE", "200", "0", "norm", ""},
                   { "viewer",
                     "bob",
                     "VIEW",
                     "900",
                     "0",
                     "norm",
                     "" }}) +
           run(300, {{"cad", "alice", "CAD SOLVE", "3600", "1", "norm",
                      "# TRUE: idle(3600) >= timeout(1800)\r\n# suspend cad\r\n"},
                     { "viewer",
                       "bob",
                       "VIEW",
                       "1200",
                       "0",
                       "norm",
                       "" }}) +
           run(600,
               {{ "cad",
                  "alice",
                  "CAD SOLVE",
                  "",
                  "3",
                  "susp",
                  "" }}) +
           run(1800,
               {{ "cad",
                  "alice",
                  "CAD SOLVE",
                  "0",
                  "0",
                  "norm",
                  "" }}));
    // The figures add up per feature row: cad's 0:06:40 is 200 idle seconds at 09:00 for each of
    // CAD and SOLVE. 0:50:00 is the 25 minutes from the disable at 09:05 to the resumed run at
    // 09:30, again twice. bob's 0:10:00 is 300 seconds, the interval, for each of his two runs.
    const Rows cadAndViewer = {{"cad", "0:06:40", "0:50:00", "1"},
                               {"viewer", "0:10:00", "0:00:00", "0"}};
    // The decision lines lose their comment marks, are joined by a newline and have '>' escaped;
    // 1:00:00 is the deciding row's 3600 idle seconds.
    const Rows aliceDisable = {{"2024-03-05 09:05", "ws12", "alice", "cad", "norm", "suspend",
                                "1:00:00", "2", "0:50:00",
                                "TRUE: idle(3600) &gt;= timeout(1800)\nsuspend cad"}};
    // Each case runs html with its arguments in its zone, compares only the tables it names, and
    // states whether the empty-period paragraph appears. The week row starts on Monday 2024-03-04,
    // the day before the data. In JST the data lies between 18:00 and 18:30 on 2024-03-05, so
    // --from 2024-03-06 there still finds nothing.
    const struct {
        std::string arguments;
        std::string zone;
        std::map<std::string, Rows> tables;
        bool empty;
    } cases[] = {
        {"",
         "UTC",
         {{"applications", cadAndViewer},
          {"disables", aliceDisable},
          {"users", {{"bob", "0:10:00"}, {"alice", "0:06:40"}}},
          {"hosts", {{"ws12", "0:16:40"}}},
          {"weeks", {{"2024-03-04", "0:16:40", "0:50:00", "1"}}}},
         false},
        {"--from 2024-03-05 --to 2024-03-05",
         "UTC",
         {{"applications", cadAndViewer}, {"disables", aliceDisable}},
         false},
        {"--user bob --host ws12",
         "UTC",
         {{"applications", {{"viewer", "0:10:00", "0:00:00", "0"}}}, {"disables", {}}},
         false},
        {"--app cad", "UTC", {{"applications", {{"cad", "0:06:40", "0:50:00", "1"}}}}, false},
        {"--to 2024-03-04", "UTC", {{"applications", {}}, {"disables", {}}, {"users", {}}}, true},
        {"--from 2024-03-06", "UTC", {{"weeks", {}}, {"hosts", {}}}, true},
        {"--host ws99", "UTC", {{"applications", {}}}, true},
        // Nine in the morning UTC is six in the evening nine hours east.
        {"--from 2024-03-05 --to 2024-03-05",
         "JST-9",
         {{"disables",
           {{"2024-03-05 18:05", "ws12", "alice", "cad", "norm", "suspend", "1:00:00", "2",
             "0:50:00", "TRUE: idle(3600) &gt;= timeout(1800)\nsuspend cad"}}}},
         false},
        {"--from 2024-03-06", "JST-9", {}, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments + " TZ=" + test.zone);
        // The program's error text follows a wrong exit code so its reason shows in the test
        // output.
        ASSERT_EQ(html(test.arguments + " --db " + database + " " + output, test.zone), 0)
            << errors;
        for (const auto& [id, rows] : test.tables)
            EXPECT_EQ(tableOf(page, id), rows) << id;
        EXPECT_EQ(page.find("<p id=\"empty\">") != std::string::npos, test.empty);
        // Six charts whether or not there is anything to show.
        EXPECT_EQ(count(page, "<img id=\"plot-"), 6u);
        // Counting the data-URI prefix checks that every chart is embedded as PNG data in the
        // page, not linked to a file.
        EXPECT_EQ(count(page, "src=\"data:image/png;base64,iVBOR"), 6u);
        EXPECT_EQ(errors, "");
    }
    // Without a period the whole data is shown in JST: the idle-hours table has one row per local
    // hour 00 to 23. All 1000 idle seconds land at 18 and none at 09, and the page names the zone
    // with its offset.
    ASSERT_EQ(html("--db " + database + " " + output, "JST-9"), 0);
    const Rows hours = tableOf(page, "idle-hours");
    ASSERT_EQ(hours.size(), 24u);
    EXPECT_EQ(hours[18], (std::vector<std::string>{"18", "0:16:40"}));
    EXPECT_EQ(hours[9], (std::vector<std::string>{"09", "0:00:00"}));
    EXPECT_NE(page.find("JST (UTC+0900)"), std::string::npos);
}

TEST_F(HtmlReport, PlantedNamesAndTextsStayText) {
    // Markup goes into the application name, the user, the host and the decision text, so every
    // place these are shown must escape it.
    const std::string application = "<img src=x onerror=alert(1)>";
    import(run(0,
               {{application, "it's \"q\" & co", "CAD", "3600", "1", "norm",
                 "# </td><script>alert(1)</script>\r\n"},
                { application,
                  "bob",
                  "CAD",
                  "100",
                  "0",
                  "norm",
                  "" }},
               "<b>ws</b>"));
    ASSERT_EQ(html("--db " + database + " " + output), 0) << errors;
    // None of the planted tags may appear unescaped anywhere in the page.
    for (const char* planted : {"<img src", "<script", "<b>", "</td><script"})
        EXPECT_EQ(page.find(planted), std::string::npos) << planted;
    // The six chart images are the only img tags left.
    EXPECT_EQ(count(page, "<img "), 6u);
    // Single quote, double quote, ampersand and angle brackets each get their entity. The 1
    // matches the record's one feature row where the first test had 2 for two. 0:00:00 of disabled
    // time follows from no later run resuming it.
    EXPECT_EQ(tableOf(page, "disables"),
              (Rows{{"2024-03-05 09:00", "&lt;b&gt;ws&lt;/b&gt;", "it&#39;s &quot;q&quot; &amp; co",
                     "&lt;img src=x onerror=alert(1)&gt;", "norm", "suspend", "1:00:00", "1",
                     "0:00:00", "&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;"}}));
    // Both users are on this host, so 0:01:40 is bob's 100 idle seconds alone; the disabled
    // record's 3600 adds nothing.
    EXPECT_EQ(tableOf(page, "hosts"), (Rows{{"&lt;b&gt;ws&lt;/b&gt;", "0:01:40"}}));
}

TEST_F(HtmlReport, ListsTheFirstDisablesAndCountsTheRest) {
    std::vector<Record> records;
    // 5003 users, each disabled once, three more than the table lists.
    for (int i = 0; i < 5003; ++i)
        records.push_back({"cad", "u" + std::to_string(i), "CAD", "900", "1", "norm", ""});
    import(run(0, records));
    ASSERT_EQ(html("--db " + database + " " + output), 0) << errors;
    // The table stops at 5000 rows and the page names the three left out. The application row
    // still counts all 5003 disables, and its idle is 0:00:00 because every record was a disable.
    EXPECT_EQ(tableOf(page, "disables").size(), 5000u);
    EXPECT_NE(page.find("3 more disables not listed."), std::string::npos);
    EXPECT_EQ(tableOf(page, "applications"), (Rows{{"cad", "0:00:00", "0:00:00", "5003"}}));
}

TEST_F(HtmlReport, RefusesWrongCommandLinesAndPlantedOutputs) {
    import(run(0, {{ "cad", "alice", "CAD", "200", "0", "norm", "" }}));
    // Another account's link in a folder anyone may write in, pointing at a file of ours.
    const std::string shared = folder / "shared";
    // folder then becomes 0711, so the other account can pass through it to shared without listing
    // it, and shared becomes world-writable with the sticky bit, where that account can make
    // names.
    std::filesystem::create_directory(shared);
    ::chmod(folder.path().c_str(), 0711);
    ::chmod(shared.c_str(), 01777);
    const std::string victim = folder / "victim";
    std::ofstream(victim) << "precious";
    // The link is made as the other account and points at victim, a file of this test's account,
    // so a page written through it would overwrite victim.
    ASSERT_EQ(QuorixTest::runAsNobody([&] {
                  return ::symlink(victim.c_str(), (shared + "/report.html").c_str()) == 0 ? 0 : 1;
              }),
              0);
    const std::string db = " --db " + database + " ";
    // Exit code 4 marks an output that is a link or a folder, 2 a wrong command line and 3 a
    // database that cannot be opened. 2024-02-30 and month 13 are refused as dates that do not
    // exist, and '--from' followed by the output path takes the path as its date.
    const struct {
        std::string arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {db + shared + "/report.html", 4, "is a link or not a regular file"},
        {db + shared, 4, "is a link or not a regular file"},
        {db + "--from 2024-3-05 " + output, 2, "--from needs a date YYYY-MM-DD, not '2024-3-05'"},
        {db + "--to 2024-02-30 " + output, 2, "--to needs a date"},
        {db + "--from 2024-13-01 " + output, 2, "--from needs a date"},
        {db + "--from 2024-03-06 --to 2024-03-05 " + output, 2, "is after --to"},
        {db + "--from " + output, 2, "--from needs a date YYYY-MM-DD, not"},
        {db + "--app cad", 2, "html needs the OUT.html file"},
        {db + "--host", 2, "--host needs a host name"},
        {db + "--week 1 " + output, 2, "unknown option '--week'"},
        {db + output + " other.html", 2, "html writes one file"},
        {"--db " + (folder / "missing.sqlite") + " " + output, 3, "missing.sqlite"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments);
        EXPECT_EQ(html(test.arguments), test.exitCode);
        EXPECT_NE(errors.find(test.message), std::string::npos) << errors;
    }
    // No refused run touched victim or created the page.
    EXPECT_EQ(read(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(output));

    // A page there before is replaced whole, and nothing else is left in the folder.
    std::ofstream(output) << "old";
    // A page already there is replaced; 0:03:20 is the one row's 200 idle seconds.
    ASSERT_EQ(html(db + output), 0) << errors;
    EXPECT_EQ(tableOf(page, "applications"), (Rows{{"cad", "0:03:20", "0:00:00", "0"}}));
    // Counting the entries checks that writing the page left no temporary file beside it.
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
        ++names;
    EXPECT_EQ(names, 7u); // logs, the database, the page, out, err, shared and victim
}

} // namespace
