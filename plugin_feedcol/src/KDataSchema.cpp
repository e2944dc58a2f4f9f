#include "plugin_feedcol/src/KDataSchema.h"

namespace zel {

// The readers of tabulon take prices, amount and volume as unsigned integers in fixed-point
// units and the date as UTC seconds. The minute tables and the time line are partitioned per
// decade and the transactions per year, so that no market's partition grows without bound.
// No LowCardinality and no codecs: the script runs unchanged on the oldest server we support.
const std::string g_create_sql = R"(
CREATE DATABASE IF NOT EXISTS zel_data;
CREATE table if not exists zel_data.day_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date)
SETTINGS index_granularity = 2048;
CREATE table if not exists zel_data.week_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.month_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.quarter_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.halfyear_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.year_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.min_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY (market, toYear(date)-toYear(date)%10)
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.min5_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY (market, toYear(date)-toYear(date)%10)
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.min15_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY (market, toYear(date)-toYear(date)%10)
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.min30_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY (market, toYear(date)-toYear(date)%10)
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.min60_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.hour2_k (
    `market` String,
    `code` String,
    `date` DateTime,
    `open` UInt32,
    `high` UInt32,
    `low` UInt32,
    `close` UInt32,
    `amount` UInt64,
    `volume` UInt64
) 
ENGINE = MergeTree()
PARTITION BY market
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.timeline (
    `market` String,
    `code` String,
    `date` DateTime,
    `price` UInt32,
    `vol` UInt32
) 
ENGINE = MergeTree()
PARTITION BY (market, toYear(date)-toYear(date)%10)
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);
CREATE table if not exists zel_data.transdata (
    `market` String,
    `code` String,
    `date` DateTime,
    `price` UInt32,
    `vol` UInt32,
    `buyorsell` UInt8
) 
ENGINE = MergeTree()
PARTITION BY (market, toYear(date))
PRIMARY KEY (market, code, date)
ORDER BY (market, code, date);)";

}  // namespace zel
