/*
 * Pins the exact JSON, debug text and signal levels produced from plain status values, with no
 * network or application running. The conversion cases take the whole path from NetworkStatus
 * through network_from_status and NetworkChangeEvent to a string, so a change in key order, null
 * handling or error wording fails here.
 */
#include "plugins/wi_fi/status.hpp"

#include <gtest/gtest.h>

#include "util/json_record.hpp"

namespace bc::plugins::wi_fi::connection_monitor {
namespace {

using types::network::Network;
using types::network::NetworkChangeEvent;
using types::network::NetworkType;

// Passes the status's own wifi_enabled as the separate argument, because network_from_status
// builds the record from that argument and does not read the field.
std::string event_of(const NetworkStatus& status) {
    return json::dump(types::json_result::write_json(
        NetworkChangeEvent::from_outcome(network_from_status(status, status.wifi_enabled))));
}

TEST(NetworkJson, TheRecordsAreWrittenWithEveryKeyAndNulls) {
    EXPECT_EQ(json::dump(bc::json::write(Network{NetworkType::Wifi, 3, true, true})),
              R"({"networkType":"wifi","signal":3,"isNetworkAvailable":true,"wifiEnabled":true})");
    // An empty optional has to appear as an explicit null; leaving the key out would fail the
    // comparison.
    EXPECT_EQ(json::dump(bc::json::write(Network{std::nullopt, std::nullopt, false, false})),
              R"({"networkType":null,"signal":null,"isNetworkAvailable":false,"wifiEnabled":false})");
}

TEST(NetworkFromStatus, EachConnectionCodeGivesItsRecordOrItsError) {
    struct Case {
        NetworkStatus status;
        std::string event;
    };
    const Case cases[] = {
        {{0, 3, true},
         R"({"status":"ok","data":{"networkType":"wifi","signal":3,"isNetworkAvailable":true,"wifiEnabled":true}})"},
        // No reading on Wi-Fi shows as the weakest signal.
        {{0, -1, true},
         R"({"status":"ok","data":{"networkType":"wifi","signal":0,"isNetworkAvailable":true,"wifiEnabled":true}})"},
        {{1, -1, true},
         R"({"status":"ok","data":{"networkType":"ethernet","signal":null,"isNetworkAvailable":true,"wifiEnabled":true}})"},
        {{2, -1, false},
         R"({"status":"ok","data":{"networkType":null,"signal":null,"isNetworkAvailable":false,"wifiEnabled":false}})"},
        {{3, -1, false}, R"({"status":"err","data":{"code":101,"message":"The monitor has not started yet"}})"},
        {{7, -1, false}, R"({"status":"err","data":{"code":301,"message":"Error getting the connection type"}})"},
    };
    for (const auto& c : cases) {
        // The trace prints the status, so a failing row can be told apart.
        SCOPED_TRACE(debug_string(c.status));
        EXPECT_EQ(event_of(c.status), c.event);
    }
}

TEST(NetworkStatusDebug, NamesTheFieldsInOrder) {
    EXPECT_EQ(debug_string(NetworkStatus{0, 3, true}),
              "NetworkStatus { connection: 0, wifi_signal: 3, wifi_enabled: true }");
    EXPECT_EQ(debug_name(ConnectionType::Wifi), "Wifi");
    EXPECT_EQ(debug_name(ConnectionType::Ethernet), "Ethernet");
    EXPECT_EQ(debug_name(ConnectionType::Unavailable), "Unavailable");
}

TEST(SignalLevelOf, MapsTheRssiTable) {
    struct Case {
        std::int32_t rssi, level;
    };
    // Both sides of each threshold are listed, such as -71 giving 1 and -70 giving 2, so an
    // off-by-one comparison is caught. The smallest int32 still counts as a very weak signal,
    // while 0 and above give -1.
    for (const auto& c : {Case{-81, 0}, Case{-80, 1}, Case{-71, 1}, Case{-70, 2}, Case{-61, 2}, Case{-60, 3},
                          Case{-1, 3}, Case{0, -1}, Case{INT32_MIN, 0}, Case{40, -1}}) {
        SCOPED_TRACE(c.rssi);
        EXPECT_EQ(signal_level_of(c.rssi), c.level);
    }
}

}  // namespace
}  // namespace bc::plugins::wi_fi::connection_monitor
