// Connect: the process's one bus client, created with the stack's fixed
// client settings and connected; and the default publish handler.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "mqtt/client.h"

namespace drivlet::cli {

// The client settings Connect uses: the client's defaults (clean session,
// keep-alive 30 s, ping time-out 10 s, connect time-out 30 s, reconnection
// up to 10 min apart, ordered delivery), the normalised broker URI, the
// connection values and DefaultPublishHandler. A user name in the URI
// replaces username, and a password in it replaces password.
mqtt::ClientOptions NewClientOptions(const std::string& uri,
                                     const std::string& username,
                                     const std::string& password,
                                     const std::string& clientId);

// Creates the bus client with NewClientOptions and waits for the first
// connection attempt (each of its steps is bounded by the connect
// time-out). On success returns the connected client; the caller owns it.
// On failure returns no client and "unable to connect to mqtt bus: <reason>"
// (the reason never holds the password). Main thread, at start-up.
base::Result<std::unique_ptr<mqtt::Client>> Connect(
    const std::string& uri, const std::string& username,
    const std::string& password, const std::string& clientId);

// Creates the bus client with options (NewClientOptions, adjusted by the
// caller) and waits for the first connection attempt. On failure returns
// no client and the client's own error, unwrapped. Main thread, at
// start-up.
base::Result<std::unique_ptr<mqtt::Client>> ConnectWith(
    mqtt::ClientOptions options);

// The broker URI to show a user: normalised, without the user information
// (no user name, no password).
std::string DisplayUri(const std::string& uri);

// For messages that match no registered filter: writes "TOPIC: <topic>\n"
// and then "MSG: <payload>\n", the payload bytes as they are, to standard
// output in two writes. Runs on the client's network thread.
void DefaultPublishHandler(mqtt::Client& client, const mqtt::Message& msg);

}  // namespace drivlet::cli
