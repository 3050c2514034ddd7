#pragma once

// Runs a long-lived program the way its platform runs services. On Linux systemd runs it as it
// is: serve runs at once and onStop is called on SIGINT, SIGTERM or SIGABRT. On Windows, when
// the service control manager started the program, serve runs as that service (reported
// running, then stopped with serve's result) and onStop is called on a stop or shut-down
// request; started in a console it runs there and onStop is called on Ctrl+C and the like.
// onStop may only note the request; serve must then return soon.
namespace Quorix::ServiceHost {

int run(const char* name, int (*serve)(), void (*onStop)());

} // namespace Quorix::ServiceHost
