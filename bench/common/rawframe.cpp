/*
 * Builds control frames as plain byte strings: the heartbeat text takes in the formatted client
 * name and goes behind an 8-byte header whose numbers are written high byte first.
 */
#include "rawframe.h"

#include <cstdint>
#include <cstdio>

std::string rawClientName(int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "c%05d", index);
    return name;
}

std::string rawFrame(const std::string& body)
{
    std::string frame(8, '\0');
    frame[0] = 77;
    frame[1] = 88;
    frame[2] = char(9999 >> 8);
    frame[3] = char(9999 & 0xff);
    // Counts the body without the header: 300 bytes give 0, 0, 1, 44.
    const uint32_t n = uint32_t(body.size());
    frame[4] = char(n >> 24);
    frame[5] = char(n >> 16);
    frame[6] = char(n >> 8);
    frame[7] = char(n);
    return frame + body;
}

std::string rawHeartbeatFrame(int index)
{
    return rawFrame("{\"heartbeat\":1,\"client_name\":\"" + rawClientName(index)
                    + "\",\"client_ip\":\"127.0.0.1\",\"server_ip\":\"127.0.0.1\"}");
}
