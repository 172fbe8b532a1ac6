// Helpers the client tests share: a token's outcome as text, bounded, and
// a payload buffer.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "mqtt/client.h"
#include "tests/testing/net.h"

namespace drivlet::test {

// The token's error text once it has completed; "<pending>" if it does not
// complete in time.
inline std::string Text(const mqtt::Token& t,
                        std::chrono::milliseconds timeout = kDefaultWait) {
  if (!t.WaitFor(timeout)) return "<pending>";
  return t.Error().Text();
}

inline std::shared_ptr<const std::string> Payload(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

}  // namespace drivlet::test
