#pragma once
// What a running server shows to programs that only look: the region's header and slots and
// the cycle statistics, read without a lock and gathered into one JSON value, so that
// zavo-info and zavo-top show the same things under the same names.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zavo::tools {

// Keys stay in the order they are written, as scripts have always seen them.
using Json = nlohmann::ordered_json;

// The server's state now; nothing when no server runs (`problem` says why). The counters
// ("cycles", and each client's "counters" and "answering") are there when the server
// publishes them. While the driver is closed ("state" "closed"), "driver" is the driver the
// next attach loads, and the rest of the driver's fields mean nothing.
std::optional<Json> readServerView(std::string& problem);

// Shows the view once, as one line of JSON or through `print`; false (after saying why on
// standard error, prefixed with `program`) when no server runs.
bool showServerView(const char* program, bool asJson, const std::function<void(const Json&)>& print);
// Shows it again every `interval` seconds until the program is interrupted, also while no
// server runs. A terminal (and no JSON) gets one screen, redrawn in place; anything else gets
// every refresh.
[[noreturn]] void watchServerView(const char* program, bool asJson, double interval,
                                  const std::function<void(const Json&)>& print);

// A client's state for people: "stopped", "started", or "started, not answering" when the
// latest cycle woke it and had to go without its output (a client frozen or hung).
std::string clientState(const Json& client);

// The value as JSON text on one line. Driver texts are whatever the driver wrote: bytes that
// are not UTF-8 become U+FFFD.
std::string dumpJson(const Json& value);
// A text field of the view, made valid UTF-8 the same way.
std::string textOf(const Json& value);

}  // namespace zavo::tools
