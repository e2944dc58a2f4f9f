/*
 * Default block-info driver: it stores a name and parameters, load, save and remove do nothing,
 * and lookups return empty lists or default Blocks.
 */
#include "zelmar/driver/BlockInfoDriver.h"

namespace zel {

BlockInfoDriver::BlockInfoDriver(const std::string& name) : m_name(name) {}

BlockInfoDriver::~BlockInfoDriver() = default;

// Stores the parameters first so _init can use them, then returns its result.
bool BlockInfoDriver::init(const Parameter& params) {
    m_params = params;
    return _init();
}

void BlockInfoDriver::load() {}

bool BlockInfoDriver::_init() {
    return true;
}

std::vector<std::string> BlockInfoDriver::getAllCategory() {
    return {};
}

Block BlockInfoDriver::getBlock(const std::string&, const std::string&) {
    return Block();
}

BlockList BlockInfoDriver::getBlockList(const std::string&) {
    return {};
}

BlockList BlockInfoDriver::getBlockList() {
    return {};
}

void BlockInfoDriver::save(const Block&) {}

void BlockInfoDriver::remove(const std::string&, const std::string&) {}

}  // namespace zel
