/*
 * Tests a registry kept as plain files, one per value, at <root>/SOFTWARE/Quorix/Resources/<name>
 * under the folder named by QUORIX_REGISTRY, each file holding a type line and then the value. The
 * fixture points the variable at a fresh temporary folder for each test. It sets the root back
 * afterwards, since the root chosen by setRegistryRoot outlives a test.
 */
#include "System/Registry.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace Quorix;

namespace {

class RegistryTest : public testing::Test {
protected:
    void SetUp() override { ::setenv("QUORIX_REGISTRY", store.path().c_str(), 1); }
    void TearDown() override {
        // Later tests would otherwise work under whatever root RootsAreSeparateStores left.
        setRegistryRoot("HKEY_LOCAL_MACHINE");
        ::unsetenv("QUORIX_REGISTRY");
    }

    // Writes the file directly, type line then value, so tests can make types such as REG_BINARY
    // that the write functions do not offer.
    void writeValue(const std::string& name, const std::string& content,
                    const std::string& root = "HKEY_LOCAL_MACHINE") {
        const auto folder = store.path() / root / "SOFTWARE/Quorix/Resources";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << content;
    }

    std::string read(const std::string& name) {
        // A marker other than empty, so a failed read that leaves the text untouched is told apart
        // from one that yields an empty value.
        std::string text = "unread";
        EXPECT_EQ(readRegistryString(name, text), REGISTRY_OK) << name;
        return text;
    }

    QuorixTest::TempDir store;
};

TEST_F(RegistryTest, ValuesWrittenReadBack) {
    EXPECT_EQ(writeRegistryString("TorvaneDebugLog", "debug.log"), REGISTRY_OK);
    EXPECT_EQ(writeRegistryInteger("StartupDebugLevel", 3), REGISTRY_OK);
    EXPECT_EQ(read("TorvaneDebugLog"), "debug.log");
    std::int32_t level = 0;
    EXPECT_EQ(readRegistryInteger("StartupDebugLevel", level), REGISTRY_OK);
    EXPECT_EQ(level, 3);

    std::ifstream file(store.path() /
                       "HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources/StartupDebugLevel");
    std::string content((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(content, "REG_DWORD\n3\n");
    // Exactly the two written values remain, so a write leaves no extra file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                                store.path() / "HKEY_LOCAL_MACHINE/SOFTWARE/Quorix/Resources"),
                            {}),
              2); // no temporary file left behind
}

TEST_F(RegistryTest, TypesAndMissingValues) {
    writeValue("Dir", "REG_EXPAND_SZ\n/var/log\n");
    writeValue("Multi", "REG_MULTI_SZ\na\nb\n");
    writeValue("Count", "REG_DWORD\n4294967295\n");
    writeValue("Blob", "REG_BINARY\n00ff\n");
    EXPECT_EQ(read("Dir"), "/var/log");
    // REG_MULTI_SZ lines come back joined by NUL bytes, hence the explicit length 3.
    EXPECT_EQ(read("Multi"), std::string("a\0b", 3));

    std::string text;
    std::int32_t number = 0;
    // A mismatched type is refused, not converted. A REG_DWORD of 4294967295 reads as -1, its bits
    // taken as a signed 32-bit number.
    EXPECT_EQ(readRegistryString("Count", text), REGISTRY_WRONG_TYPE);
    EXPECT_EQ(readRegistryString("Blob", text), REGISTRY_WRONG_TYPE);
    EXPECT_EQ(readRegistryInteger("Dir", number), REGISTRY_WRONG_TYPE);
    EXPECT_EQ(readRegistryInteger("Count", number), REGISTRY_OK);
    EXPECT_EQ(number, -1);
    EXPECT_EQ(readRegistryString("Absent", text), REGISTRY_MISSING);
    // Names that climb with .. reach nothing outside the folder.
    EXPECT_EQ(readRegistryString("../../etc/passwd", text), REGISTRY_MISSING);
    EXPECT_EQ(writeRegistryString("../escape", "x"), REGISTRY_CANNOT_CREATE);
}

struct ExpansionCase {
    const char* value;
    const char* expected;
};

class RegistryExpansionTest : public RegistryTest,
                              public testing::WithParamInterface<ExpansionCase> {};

void PrintTo(const ExpansionCase& c, std::ostream* os) {
    *os << c.value;
}

TEST_P(RegistryExpansionTest, Expands) {
    // Other is plain, Nested refers to Other, Self refers to itself, and PingA and PingB refer to
    // each other.
    writeValue("Other", "REG_SZ\nC:\\x\n");
    writeValue("Nested", "REG_SZ\n${Other}\\y\n");
    writeValue("Self", "REG_SZ\n${Self}z\n");
    writeValue("PingA", "REG_SZ\n${PingB}\n");
    writeValue("PingB", "REG_SZ\n<${PingA}>\n");
    writeValue("Tested", std::string("REG_SZ\n") + GetParam().value + "\n");
    EXPECT_EQ(read("Tested"), GetParam().expected);
}

// Unknown, looping, empty and unclosed references stay as written; known names expand, nested ones
// too.
INSTANTIATE_TEST_SUITE_P(
    References, RegistryExpansionTest,
    testing::Values(ExpansionCase{"${Other}\\log", "C:\\x\\log"},
                    ExpansionCase{"${Missing}\\log", "${Missing}\\log"},
                    ExpansionCase{"${Nested}/${Other}", "C:\\x\\y/C:\\x"},
                    ExpansionCase{"${Self}", "${Self}"}, ExpansionCase{"${PingA}!", "${PingA}!"},
                    ExpansionCase{"x${}", "x${}"}, // begins within the last three
                    ExpansionCase{"${Other", "${Other"}));

TEST_F(RegistryTest, LoopingValueReadDirectlyKeepsItsReference) {
    writeValue("Self", "REG_SZ\n${Self}z\n");
    // As the value read, Self's own reference still counts as a loop.
    EXPECT_EQ(read("Self"), "${Self}z");
}

// References that fan out are bounded by the text's size and the number of values read.
TEST_F(RegistryTest, ExpansionIsBounded) {
    writeValue("Big", "REG_SZ\n" + std::string(3000, 'a') + "\n");
    writeValue("TwoBig", "REG_SZ\n${Big}${Big}\n");
    // The first ${Big} makes 3006 characters. Expanding the second would reach 6000, past the size
    // bound, so it stays as written.
    EXPECT_EQ(read("TwoBig"), std::string(3000, 'a') + "${Big}");

    std::string many, expected;
    for (int i = 0; i < 100; ++i) {
        writeValue("V" + std::to_string(i), "REG_SZ\n" + std::to_string(i) + ";\n");
        many += "${V" + std::to_string(i) + "}";
        // V0 to V62 expand, and V63 onward keep their references.
        expected += i < 63 ? std::to_string(i) + ";" : "${V" + std::to_string(i) + "}";
    }
    writeValue("Many", "REG_SZ\n" + many + "\n");
    EXPECT_EQ(read("Many"), expected); // 64 reads: the value itself and 63 references

    // Six levels of eight references each would expand to 8^6 = 262144 copies of x; the check asks
    // only that the result stay within 4096 bytes.
    for (int level = 0; level < 6; ++level) {
        std::string fan;
        for (int i = 0; i < 8; ++i)
            fan += "${Fan" + std::to_string(level + 1) + "}";
        writeValue("Fan" + std::to_string(level), "REG_SZ\n" + fan + "\n");
    }
    writeValue("Fan6", "REG_SZ\nx\n");
    EXPECT_LE(read("Fan0").size(), 4096u);
}

TEST_F(RegistryTest, RootsAreSeparateStores) {
    // An unknown root name is refused and leaves the current root as it was.
    EXPECT_FALSE(setRegistryRoot("HKEY_NOWHERE"));
    EXPECT_EQ(registryRoot(), "HKEY_LOCAL_MACHINE");
    writeValue("Where", "REG_SZ\nmachine\n");
    writeValue("Where", "REG_SZ\nuser\n", "HKEY_CURRENT_USER");
    EXPECT_TRUE(setRegistryRoot("HKEY_CURRENT_USER"));
    EXPECT_EQ(read("Where"), "user");
    EXPECT_TRUE(setRegistryRoot("HKEY_LOCAL_MACHINE"));
    EXPECT_EQ(read("Where"), "machine");
    for (const char* root : {"HKEY_CLASSES_ROOT", "HKEY_USERS", "HKEY_CURRENT_CONFIG"})
        EXPECT_TRUE(setRegistryRoot(root));
}

} // namespace
