#pragma once
// The schema of the K-data database zel_data: the one definition that the importer runs and
// that tabulon's tests run on databases of their own.

#include <string>

namespace zel {

/// Fifteen statements, each on a new line and ended by ";": the database zel_data, then its
/// tables day_k ... hour2_k, timeline and transdata. Every statement is "if not exists", so
/// running the script again changes nothing.
extern const std::string g_create_sql;

}  // namespace zel
