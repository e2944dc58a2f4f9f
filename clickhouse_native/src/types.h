#pragma once
// Parsed form of a type text such as "Nullable(Array(DateTime('UTC')))".

#include <string>
#include <string_view>
#include <vector>

namespace clickhouse {

struct TypeAst {
    std::string name;               ///< "Nullable", "UInt32", or the raw text of a literal argument
    bool literal = false;           ///< a literal argument: a number, 'quoted text', or enum pair
    std::vector<TypeAst> args;
};

/// ProtocolError for text that is not a type.
TypeAst ParseType(std::string_view text);

/// Same bytes on the wire: equal types, where DateTime ignores its zone.
bool SameWireType(const TypeAst& a, const TypeAst& b);

/// Value of a single-quoted literal argument ('UTC' -> UTC).
std::string UnquoteLiteral(std::string_view text);

}  // namespace clickhouse
