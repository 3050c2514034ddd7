/*
 * Decodes a record's wire text, fills in the catalogue text of a known message, formats the line
 * with its time and hands it to the log-file writer.
 */
#include "Logger/LogMessenger.h"

#include "Logger/LogCommons.h"
#include "Time/TimeException.h"

namespace Quorix {

LogMessenger::LogMessenger() {
    // The file is set before any write.
    agent_.setFile("Quorix_Debug.log");
}

bool LogMessenger::write(const std::string& wireText) {
    LogRecord record;
    if (!LogCommons::decodeRecord(wireText, record))
        return false;
    bool found = false;
    std::string catalogueText;
    if (record.kind == LogRecord::CatalogueMessage &&
        LogCommons::lookupMessage(record.moduleId, record.code, catalogueText)) {
        record.text = LogCommons::formatMessage(catalogueText, record.text);
        found = true;
    }
    // A time failure while formatting is logged in place of the line.
    try {
        return agent_.write(LogCommons::formatLine(record, true, found));
    } catch (TimeException& failure) {
        failure.addLocation(QUORIX_HERE);
        return agent_.write(failure.fullText());
    }
}

} // namespace Quorix
