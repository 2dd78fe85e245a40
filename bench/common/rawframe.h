#pragma once

#include <string>

// Control frames built by hand, for load generators that do not link Qt.

// "c00042": the client names the plain-socket benches configure and use.
std::string rawClientName(int index);

// `body` behind the 8-byte control header.
std::string rawFrame(const std::string& body);

// The heartbeat that brings client rawClientName(index) online.
std::string rawHeartbeatFrame(int index);
