#pragma once
// The account's funds at one date. The reports combine the figures:
// periodic account value = v1 + v2 - v3 - v6, drawdown account value = v1 + v2 + v7 - v3.

namespace zel {

struct FundsSnapshot {
    double v1 = 0.0;
    double v2 = 0.0;
    double v3 = 0.0;
    double v4 = 0.0;
    double v5 = 0.0;
    double v6 = 0.0;
    double v7 = 0.0;
};

}  // namespace zel
