#pragma once

#include "Config/ConfNode.h"
#include "Logger/Logger.h"
#include "Logger/LoggerUnit.h"
#include "System/CountedHandle.h"
#include "System/Monopoly.h"
#include "Time/DateTime.h"
#include "Time/TimeSpan.h"

#include <memory>
#include <string>
#include <vector>

namespace Quorix {

// Reads a configuration file of entries 'name (Type) = value { children }' into a tree and
// answers typed lookups by dotted path ("torvane.interval"). Values may refer to other values
// as "${dotted.path}". Comments ("//", "#", "/* */") may stand between entries. Nothing is
// thrown: failures are logged and reported as result codes.
class ConfReader {
public:
    enum Result {
        FOUND = 0,
        NO_VALUE = 1,
        NOT_FOUND = 2,
        WRONG_TYPE = 3,
        BAD_BOOL = 4,
        BAD_TIME = 5,
        BAD_REFERENCE = 6, // a "${" without "}", or references that loop
    };

    explicit ConfReader(CountedHandle<Logger> logger);
    ~ConfReader();
    ConfReader(const ConfReader&) = delete;
    ConfReader& operator=(const ConfReader&) = delete;

    // Replaces the tree with the file's; a file that cannot be read keeps the old tree, a syntax
    // error keeps what was read before it.
    void buildFromFile(const std::string& fileName);
    // The same from text in memory.
    void buildFromText(const std::string& text, const std::string& origin);

    int getSubObjects(const std::string& path, std::vector<std::string>& names) const;
    bool exists(const std::string& path) const;
    int getValue(const std::string& path, const std::string& type, std::string& value) const;

    int getString(const std::string& path, std::string& value, bool trim = false,
                  bool lowerCase = false) const;
    int getBool(const std::string& path, bool& value) const;
    int getInteger(const std::string& path, long& value) const;
    int getReal(const std::string& path, double& value) const;
    int getDirName(const std::string& path, std::string& value) const;
    int getFileName(const std::string& path, std::string& value) const;
    int getNetworkAddress(const std::string& path, std::string& value) const;
    int getNetworkIP(const std::string& path, std::string& value) const;
    int getNetworkPort(const std::string& path, std::string& value) const;
    int getDateTime(const std::string& path, DateTime& value) const;
    int getDate(const std::string& path, DateTime& value) const;
    int getTime(const std::string& path, DateTime& value) const;
    int getTimeSpan(const std::string& path, TimeSpan& value) const;

private:
    const ConfNode* find(const std::string& path) const;
    int expandReferences(const std::string& path, std::string& value) const;
    int getTrimmed(const std::string& path, const char* type, std::string& value) const;
    template <class Parse>
    int getParsed(const std::string& path, const char* type, Parse parse) const;

    mutable LoggerUnit log_;
    std::unique_ptr<ConfNode> root_;
    Monopoly buildLock_;
};

} // namespace Quorix
