// The export keys of the host's indicator classes: archives find a class again by this text,
// so a changed key makes every stored formula of that class unreadable.

#include <string>

#include <gtest/gtest.h>

#include "zelmar/indicator/imp/IAdd.h"
#include "zelmar/indicator/imp/IAlign.h"
#include "zelmar/indicator/imp/IContext.h"
#include "zelmar/indicator/imp/ICumSum.h"
#include "zelmar/indicator/imp/ICval.h"
#include "zelmar/indicator/imp/IKDataPart.h"
#include "zelmar/indicator/imp/IMa.h"
#include "zelmar/indicator/imp/IMdd.h"
#include "zelmar/indicator/imp/IPriceList.h"
#include "zelmar/indicator/imp/IRef.h"
#include "zelmar/indicator/imp/IRocp.h"
#include "zelmar/indicator/imp/ISlice.h"
#include "zelmar/indicator/imp/IStdev.h"
#include "zelmar/indicator/imp/IZhBond10.h"

namespace {

using boost::serialization::guid;

TEST(IndicatorExportTest, HostClassesCarryTheirKeysAndDefaultNames) {
    struct Case {
        const char* key;
        const char* expected_key;
        std::shared_ptr<zel::IndicatorImp> imp;
        const char* name;
    };
    const Case cases[] = {
        {guid<zel::IPriceList>(), "zel::IPriceList", std::make_shared<zel::IPriceList>(), "PRICELIST"},
        {guid<zel::IAlign>(), "zel::IAlign", std::make_shared<zel::IAlign>(), "ALIGN"},
        {guid<zel::ISlice>(), "zel::ISlice", std::make_shared<zel::ISlice>(), "SLICE"},
        {guid<zel::ICval>(), "zel::ICval", std::make_shared<zel::ICval>(), "CVAL"},
        {guid<zel::IAdd>(), "zel::IAdd", std::make_shared<zel::IAdd>(), "ADD"},
        {guid<zel::IMdd>(), "zel::IMdd", std::make_shared<zel::IMdd>(), "MDD"},
        {guid<zel::IRocp>(), "zel::IRocp", std::make_shared<zel::IRocp>(), "ROCP"},
        {guid<zel::IRef>(), "zel::IRef", std::make_shared<zel::IRef>(), "REF"},
        {guid<zel::IStdev>(), "zel::IStdev", std::make_shared<zel::IStdev>(), "STDEV"},
        {guid<zel::IZhBond10>(), "zel::IZhBond10", std::make_shared<zel::IZhBond10>(), "ZHBOND10"},
        {guid<zel::IContext>(), "zel::IContext", std::make_shared<zel::IContext>(), "CONTEXT"},
        {guid<zel::IKDataPart>(), "zel::IKDataPart", std::make_shared<zel::IKDataPart>(), "CLOSE"},
        {guid<zel::ICumSum>(), "zel::ICumSum", std::make_shared<zel::ICumSum>(), "CUMSUM"},
        {guid<zel::IMa>(), "zel::IMa", std::make_shared<zel::IMa>(), "MA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.key), c.expected_key);
        // A load default-constructs the class and then reads the base members into it; a
        // clone made through _clone must be of the same class.
        EXPECT_EQ(c.imp->name(), c.name) << c.expected_key;
        EXPECT_EQ(typeid(*c.imp->_clone()), typeid(*c.imp)) << c.expected_key;
    }
}

}  // namespace
