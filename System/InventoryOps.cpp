/*
 * Cuts a host name at its first '.', so "node7.lan" becomes "node7".
 */
#include "System/InventoryOps.h"

namespace Quorix::InventoryOps {

std::string shortHostName(const std::string& hostName) {
    return hostName.substr(0, hostName.find('.'));
}

} // namespace Quorix::InventoryOps
