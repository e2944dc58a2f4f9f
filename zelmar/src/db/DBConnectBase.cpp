/*
 * Keeps a connection's parameters; the statement and connection destructors do nothing further.
 */
#include "zelmar/db/DBConnectBase.h"

namespace zel {

SQLStatementBase::~SQLStatementBase() = default;

DBConnectBase::DBConnectBase(const Parameter& param) : m_param(param) {}

DBConnectBase::~DBConnectBase() = default;

}  // namespace zel
