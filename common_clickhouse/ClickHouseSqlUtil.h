#pragma once
// Making caller-supplied text safe to format into ClickHouse SQL. Every market and code
// passes checkChStockKeys before it is formatted into a statement; every other text placed
// between single quotes passes escapeChString; a name that becomes part of a table or column
// name passes isValidChIdentifier.

#include <cstddef>
#include <string>

namespace zel {

/// True when text has 1 to maxLength bytes, each an ASCII letter, digit or '_'.
bool isValidChIdentifier(const std::string& text, size_t maxLength);

/// Returns when market (1 to 4 bytes) and code (1 to 16 bytes) are identifiers; throws
/// zel::exception otherwise, testing the market first.
void checkChStockKeys(const std::string& market, const std::string& code);

/// The body of a single-quoted ClickHouse string literal holding text, without the quotes.
std::string escapeChString(const std::string& text);

}  // namespace zel
