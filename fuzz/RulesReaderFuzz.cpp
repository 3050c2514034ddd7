/*
 * Writes the input as a rules file and reads it with a fixed identity and the built trigger names.
 * Reading must end READ or FAILED, every handle's rule number must name a rule with that handle, a
 * range trigger must hold two values, and every rule must render to non-empty text.
 */
#include "FuzzSupport.h"

#include "Logger/LogSettings.h"
#include "Torvane/RulesReader.h"

using namespace Quorix;
using FuzzSupport::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool verbose = (setDebugLevel(5), true);
    (void)verbose;
    // Static, so one logger unit serves every input.
    static LoggerUnit unit(FuzzSupport::quietLogger(), 25);
    const std::string path =
        FuzzSupport::writeInput("torvane.rules", FuzzSupport::text(data, size));

    RulesSet rules;
    rules.triggerNames = buildTriggerNames();
    const Identity identity{"ws12", "linux 6.1", "amd64", "bob"};
    const auto result = RulesReader(path, identity, unit, rules).read();
    require(result == RulesReader::READ || result == RulesReader::FAILED);

    for (const auto& [handle, numbers] : rules.rulesByHandle)
        for (const int number : numbers) {
            const auto rule = rules.rules.find(number);
            require(rule != rules.rules.end() && rule->second.handle == handle);
        }
    for (const auto& [number, rule] : rules.rules) {
        for (const Trigger& trigger : rule.triggers)
            require(!trigger.isRange || trigger.values.size() == 2);
        require(!renderRule(rule).empty());
    }
    return 0;
}
