#pragma once
// A stock's K-line records for one query. KData holds its implementation by shared pointer;
// a null pointer is the "void" K data.

#include <memory>
#include <vector>

#include "zelmar/Datetime.h"
#include "zelmar/KQuery.h"
#include "zelmar/KRecord.h"
#include "zelmar/Stock.h"

namespace zel {

class KDataImp {
public:
    KDataImp() = default;
    KDataImp(const Stock& stock, const KQuery& query);
    virtual ~KDataImp();

    const Stock& getStock() const noexcept {
        return m_stock;
    }
    const KQuery& getQuery() const noexcept {
        return m_query;
    }
    size_t size() const noexcept {
        return m_size;
    }
    bool empty() const noexcept {
        return m_size == 0;
    }
    const KRecord* data() const noexcept {
        return m_first;
    }
    /// Index of the first record in the stock's whole record list of the K type.
    size_t startPos() const noexcept {
        return m_start;
    }
    /// startPos() + size() - 1; 0 when empty.
    size_t lastPos() const noexcept {
        return m_size == 0 ? 0 : m_start + m_size - 1;
    }

protected:
    Stock m_stock;
    KQuery m_query;
    // The records [m_start, m_start + m_size) of m_records, which this K data shares with the
    // stock (or owns, when made from given records).
    std::shared_ptr<const KRecordList> m_records;
    const KRecord* m_first = nullptr;
    size_t m_size = 0;
    size_t m_start = 0;
};

/// K data with records of its own: later changes of the stock's records do not reach them.
class KDataPrivatedBufferImp : public KDataImp {
public:
    /// Loads the records the query selects from the stock.
    KDataPrivatedBufferImp(const Stock& stock, const KQuery& query);
    /// Takes the records as given, starting at position 0.
    KDataPrivatedBufferImp(const Stock& stock, const KQuery& query, KRecordList records);
    ~KDataPrivatedBufferImp() override;
};

using KDataImpPtr = std::shared_ptr<KDataImp>;

class KData {
public:
    KData() = default;
    /// A null stock gives the void K data.
    KData(const Stock& stock, const KQuery& query);
    explicit KData(std::shared_ptr<KDataImp> imp);

    bool empty() const noexcept {
        return !m_imp || m_imp->empty();
    }
    size_t size() const noexcept {
        return m_imp ? m_imp->size() : 0;
    }
    const KRecord& operator[](size_t pos) const;
    const KRecord& front() const;
    const KRecord& back() const;
    DatetimeList getDatetimeList() const;
    /// The null stock for void K data.
    Stock getStock() const;
    /// The default query for void K data.
    KQuery getQuery() const;
    const std::shared_ptr<KDataImp>& getImp() const noexcept {
        return m_imp;
    }
    size_t startPos() const noexcept {
        return m_imp ? m_imp->startPos() : 0;
    }
    size_t lastPos() const noexcept {
        return m_imp ? m_imp->lastPos() : 0;
    }

    /// The same stock's K data of another K type covering this K data's span: a date query
    /// from the start of the period holding the first record to the end of the period holding
    /// the last one, the period being the coarser of the two K types (day for DAY and shorter).
    /// Void or empty K data gives KData().
    KData getKData(const KQuery::KType& ktype) const;
    /// The query of the rule above for first record `start` and last record `end`.
    KQuery getOtherQueryByDate(const Datetime& start, const Datetime& end, const KQuery::KType& ktype) const;

    /// Both void are equal; otherwise stock and query decide, whatever the records.
    bool operator==(const KData& other) const;
    bool operator!=(const KData& other) const {
        return !(*this == other);
    }

private:
    std::shared_ptr<KDataImp> m_imp;
};

}  // namespace zel
