#include "disabler/ServerJobSender.h"

namespace Quorix {

bool ServerJobSender::send(const RequestSettings& settings, const LicenseJob& job,
                           const CancelCheck& cancelled, std::string& error) {
    // Without a usable server the client answers with the text for a missing server.
    const LicenseServerClient client(settings.hasServer() ? settings.serverHost : std::string(),
                                     settings.serverPort, cancelled);
    return client.send(job, error);
}

} // namespace Quorix
