#pragma once
// Base of every block driver. The virtual slots after the destructor keep this order.

#include <memory>
#include <string>
#include <vector>

#include "zelmar/Block.h"
#include "zelmar/KRecord.h"
#include "zelmar/Parameter.h"

namespace zel {

class BlockInfoDriver {
public:
    explicit BlockInfoDriver(const std::string& name);
    virtual ~BlockInfoDriver();

    const std::string& name() const noexcept {
        return m_name;
    }
    const Parameter& getParameter() const noexcept {
        return m_params;
    }
    /// Stores the parameters, then returns _init().
    bool init(const Parameter& params);

    virtual void load();
    virtual bool _init();
    virtual std::vector<std::string> getAllCategory();
    virtual Block getBlock(const std::string& category, const std::string& name);
    virtual BlockList getBlockList(const std::string& category);
    virtual BlockList getBlockList();
    virtual void save(const Block& block);
    virtual void remove(const std::string& category, const std::string& name);

protected:
    std::string m_name;
    Parameter m_params;
};

using BlockInfoDriverPtr = std::shared_ptr<BlockInfoDriver>;

}  // namespace zel
