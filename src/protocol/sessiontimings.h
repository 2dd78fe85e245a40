// Times the server's control and data sessions share.
#ifndef SESSIONTIMINGS_H
#define SESSIONTIMINGS_H

namespace SessionTimings {

// How long a closing session waits before it ends its thread and deletes
// itself, so that the signals of its close are delivered first.
constexpr int CloseDelay = 100;

} // namespace SessionTimings

#endif // SESSIONTIMINGS_H
