/*
 * Asks the kernel's nl80211 family for the stations of an interface and returns the first signal
 * found. station_signal_dbm() sends the dump request, and libnl calls on_station() for the valid
 * messages of the answer. That callback passes the payload to station_signal_of() for parsing and
 * keeps the result in a Dump on the caller's stack. Failures come back as no value, so a missing
 * interface looks the same as one without a link.
 */
#include "platform/os/network/station.hpp"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

namespace bc::platform::os::network {
namespace {

// A dump lists one station per peer (one on a client, many on an access
// point); the first signal is the link's.
constexpr int station_bound = 64;

struct Dump {
    std::optional<std::int32_t> signal;
    int stations = 0;
};

int on_station(nl_msg* message, void* context) {
    auto& dump = *static_cast<Dump*>(context);
    // Counted before the test: 64 stations are looked at and the 65th stops the reading.
    if (++dump.stations > station_bound) return NL_STOP;
    nlmsghdr* header = nlmsg_hdr(message);
    // A station without a signal leaves this empty, so the next one gets its turn.
    if (!dump.signal)
        dump.signal = station_signal_of(nlmsg_data(header), static_cast<std::size_t>(nlmsg_datalen(header)));
    return NL_SKIP;
}

// Together with MessageFree it lets each early return below release what was allocated.
struct SocketFree {
    void operator()(nl_sock* socket) const { nl_socket_free(socket); }
};
struct MessageFree {
    void operator()(nl_msg* message) const { nlmsg_free(message); }
};

}  // namespace

std::optional<std::int32_t> station_signal_of(const void* generic_message, std::size_t length) {
    // The length is checked before the header is touched; the subtraction below relies on it to
    // stay at zero or above.
    if (generic_message == nullptr || length < GENL_HDRLEN) return std::nullopt;
    const auto* header = static_cast<const genlmsghdr*>(generic_message);
    // nla_parse() files each attribute under its type number, hence one slot more than the highest
    // type.
    nlattr* attributes[NL80211_ATTR_MAX + 1] = {};
    if (nla_parse(attributes, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0),
                  static_cast<int>(length) - static_cast<int>(GENL_HDRLEN), nullptr) != 0) {
        return std::nullopt;
    }
    if (attributes[NL80211_ATTR_STA_INFO] == nullptr) return std::nullopt;
    nla_policy policy[NL80211_STA_INFO_MAX + 1] = {};
    // Makes the parser reject an empty signal attribute, so nla_get_u8() has a byte to read.
    policy[NL80211_STA_INFO_SIGNAL].type = NLA_U8;
    nlattr* info[NL80211_STA_INFO_MAX + 1] = {};
    if (nla_parse_nested(info, NL80211_STA_INFO_MAX, attributes[NL80211_ATTR_STA_INFO], policy) != 0) {
        return std::nullopt;
    }
    if (info[NL80211_STA_INFO_SIGNAL] == nullptr) return std::nullopt;
    // The kernel sends the dBm as a signed byte.
    return static_cast<std::int8_t>(nla_get_u8(info[NL80211_STA_INFO_SIGNAL]));
}

std::optional<std::int32_t> station_signal_dbm(const std::string& interface) {
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0) return std::nullopt;
    std::unique_ptr<nl_sock, SocketFree> socket(nl_socket_alloc());
    if (!socket || genl_connect(socket.get()) != 0) return std::nullopt;
    // A kernel that never answers must not hold the reader: each receive
    // waits at most a second.
    const timeval limit{1, 0};
    // The option needs the descriptor that genl_connect() opened, and must be set before the
    // family lookup, which already waits for an answer.
    if (::setsockopt(nl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
        return std::nullopt;
    }
    // The kernel assigns the family's number at run time, so it is looked up by name.
    const int family = genl_ctrl_resolve(socket.get(), "nl80211");
    if (family < 0) return std::nullopt;
    std::unique_ptr<nl_msg, MessageFree> request(nlmsg_alloc());
    if (!request ||
        genlmsg_put(request.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_STATION, 0) ==
            nullptr ||
        nla_put_u32(request.get(), NL80211_ATTR_IFINDEX, index) != 0) {
        return std::nullopt;
    }
    Dump dump;
    // libnl keeps the address of `dump`, which therefore has to outlive the receive call below.
    if (nl_socket_modify_cb(socket.get(), NL_CB_VALID, NL_CB_CUSTOM, on_station, &dump) != 0) return std::nullopt;
    if (nl_send_auto(socket.get(), request.get()) < 0) return std::nullopt;
    // An error answer (not a wireless interface, no link) ends the dump.
    (void)nl_recvmsgs_default(socket.get());
    // A signal stored before an error or a timeout is still returned.
    return dump.signal;
}

}  // namespace bc::platform::os::network
