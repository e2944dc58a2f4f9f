#!/usr/bin/python3
"""pandas side of bench/augmenta_vs_pandas: reads the data set bench_augmenta_pandas wrote,
computes per-day mean and std of the minute closes, the per-day running sum of the minute
volumes and the percentile rank of the day closes across the stocks, compares a sample with
the values augmenta wrote and prints both times and the ratios."""
import os
import sys
import time

import numpy as np
import pandas as pd

MAGIC = 0x41554731


def main(data_path, sample_path):
    t0 = time.perf_counter()
    with open(data_path, "rb") as f:
        magic, stocks, days, minutes = np.fromfile(f, dtype="<u4", count=4)
        if magic != MAGIC:
            sys.exit(f"not a data set: {data_path}")
        n = int(stocks) * int(days) * int(minutes)
        close = np.fromfile(f, dtype="<f8", count=n)
        volume = np.fromfile(f, dtype="<f8", count=n)
        day_close = np.fromfile(f, dtype="<f8", count=int(stocks) * int(days))
    stock_key = np.repeat(np.arange(stocks, dtype=np.int32), int(days) * int(minutes))
    day_key = np.tile(np.repeat(np.arange(days, dtype=np.int32), int(minutes)), int(stocks))
    df = pd.DataFrame({"stock": stock_key, "day": day_key, "close": close, "volume": volume})
    closes = pd.DataFrame(day_close.reshape(int(stocks), int(days)).T)  # days x stocks
    read_ms = (time.perf_counter() - t0) * 1000

    first_ms = {}

    def timed(key, f, runs=3):
        """The result and the best time of `runs` runs, as the augmenta side takes; the first
        run's time goes to first_ms."""
        best = None
        for _ in range(runs):
            t = time.perf_counter()
            r = f()
            ms = (time.perf_counter() - t) * 1000
            best = ms if best is None else min(best, ms)
            first_ms.setdefault(key, ms)
        return r, best

    mean, mean_ms = timed("mean", lambda: df.groupby(["stock", "day"])["close"].mean())
    std, std_ms = timed("std", lambda: df.groupby(["stock", "day"])["close"].std())
    cumsum, sum_ms = timed("sum", lambda: df.groupby(["stock", "day"])["volume"].cumsum())
    rank, rank_ms = timed("rank", lambda: closes.rank(pct=True, axis=1))

    with open(sample_path) as f:
        first = f.readline().split()
        kinds = ["mean", "std", "sum", "rank"]
        aug = dict(zip(["read"] + kinds, map(float, first[1:6])))
        aug_first = dict(zip(kinds, map(float, first[6:10])))
        compared = mismatched = 0
        for line in f:
            s, d, m, kind, value = line.split()
            s, d, m, value = int(s), int(d), int(m), float(value)
            if kind == "mean":
                want = mean.loc[(s, d)]
            elif kind == "std":
                want = std.loc[(s, d)]
            elif kind == "rank":
                want = rank.iloc[d, s]
            else:
                want = cumsum.iloc[(s * int(days) + d) * int(minutes) + m]
            compared += 1
            if not np.isclose(value, want, rtol=1e-9, atol=1e-9):
                mismatched += 1
                print(f"MISMATCH {kind} stock {s} day {d} minute {m}: augmenta {value!r} pandas {want!r}")

    print(f"pandas {pd.__version__}: read {read_ms:.1f} ms (augmenta read {aug['read']:.1f} ms, timed apart)")
    print("best of 3 runs each; first runs in parentheses")
    print(f"{'kind':<10} {'augmenta ms':>12} {'pandas ms':>12} {'ratio':>8}  target      {'(augmenta':>10} {'pandas)':>10}")
    failed = False
    for name, key, pandas_ms, target in [("AGG_MEAN", "mean", mean_ms, 3), ("AGG_STD", "std", std_ms, 3),
                                          ("GROUP_SUM", "sum", sum_ms, 3), ("RANK", "rank", rank_ms, 0.15)]:
        ratio = pandas_ms / aug[key]
        ok = ratio >= target
        failed |= not ok
        print(f"{name:<10} {aug[key]:>12.1f} {pandas_ms:>12.1f} {ratio:>7.2f}x  >= {target}x {'ok    ' if ok else 'MISSED'} "
              f"({aug_first[key]:>9.1f} {first_ms[key]:>9.1f})")
    print("RANK: each stock's rank is a linear scan of every date's score list (the indicator's own steps, "
          "kept), where pandas ranks each date once for all stocks; its target is a share of pandas' speed")
    print(f"sample: {compared} values compared, {mismatched} differ; load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} of {os.cpu_count()} cores")
    return 1 if mismatched else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
