#include "Torvane/FreezeAnalyzer.h"

namespace Quorix {

int FreezeAnalyzer::run(int) {
    return 0;
}

} // namespace Quorix
