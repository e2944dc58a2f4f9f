#include "common_clickhouse/ClickHouseDriverKit.h"

// The one place that converts with boost::lexical_cast: its exception type is
// what a port text that is not a number throws to the driver's caller.
#include <boost/lexical_cast.hpp>

#include <algorithm>

namespace zel {

int chPortFromText(const std::string& text, ChPortText rule) {
    if (rule == ChPortText::Int32) {
        return boost::lexical_cast<int>(text);
    }
    return static_cast<int>(boost::lexical_cast<unsigned int>(text));
}

Parameter chConnectParam(Parameter& own, const ChConnectKeys& keys) {
    const std::pair<const char*, std::string> kKeys[] = {
        {"host", "localhost"}, {"usr", "default"}, {"pwd", ""}, {"db", keys.defaultDb}, {"port", "9000"}};
    Parameter connect;
    for (const auto& [key, fallback] : kKeys) {
        if (!own.have(key)) {
            own.set<std::string>(key, fallback);
        }
        const std::string value = own.get<std::string>(key);
        if (std::string_view(key) == "port") {
            connect.set<int>(key, chPortFromText(value, keys.portText));
        } else {
            connect.set<std::string>(key, value);
        }
    }
    for (const char* key : {"recv_timeout", "send_timeout"}) {
        if (!own.have(key)) {
            continue;
        }
        // Host settings often arrive as texts, like the port.
        const auto entry =
            std::find_if(own.begin(), own.end(), [key](const auto& e) { return e.first == key; });
        if (const std::string* text = boost::any_cast<std::string>(&entry->second)) {
            connect.set<int>(key, chPortFromText(*text, ChPortText::Int32));
        } else {
            connect.set<int>(key, own.get<int>(key));
        }
    }
    return connect;
}

}  // namespace zel
