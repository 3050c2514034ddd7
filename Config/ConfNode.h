#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Quorix {

// One entry of a configuration tree: a name, a type name (empty for a pure container), a value
// and the children in file order.
struct ConfNode {
    std::string name;
    std::string type;
    std::string value;
    std::vector<std::unique_ptr<ConfNode>> children;

    const ConfNode* child(const std::string& childName) const {
        for (const auto& entry : children)
            if (entry->name == childName)
                return entry.get();
        return nullptr;
    }
};

} // namespace Quorix
