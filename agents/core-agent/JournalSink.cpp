#include "JournalSink.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace Quorix {

bool JournalSink::available() {
    return ::access("/run/systemd/journal/socket", F_OK) == 0;
}

void JournalSink::write(const CoreLogEntry& entry) {
    // sendv takes the fields as they are: no format string a value could steer.
    const std::vector<std::string> fields = entry.journalFields();
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields)
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

} // namespace Quorix
