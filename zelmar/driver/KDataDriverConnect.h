#pragma once
// One pooled connection: a K-data driver of its own.

#include <memory>
#include <utility>

#include "zelmar/driver/KDataDriver.h"

namespace zel {

class KDataDriverConnect {
public:
    explicit KDataDriverConnect(std::shared_ptr<KDataDriver> driver) : m_driver(std::move(driver)) {}

    const std::shared_ptr<KDataDriver>& getDriver() const noexcept {
        return m_driver;
    }

private:
    std::shared_ptr<KDataDriver> m_driver;
};

}  // namespace zel
