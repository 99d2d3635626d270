// The on-screen utility service on 127.0.0.1:27917, to which the watchdog
// reports its shutdown countdown.

namespace cpp kivara

service KivoUtilityServer {
  oneway void updateShutdownTimer(1: i32 secsLeft)
}
