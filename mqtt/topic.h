// Topic filters: validation, the routing form of shared-subscription
// filters, and matching of topic names against filters.
#pragma once

#include <string_view>

#include "base/error.h"

namespace drivlet::mqtt {

// Checks a filter given to Subscribe or Unsubscribe: not empty, at most
// 65535 bytes, well-formed UTF-8 with no NUL, "#" and "+" each a whole
// level and "#" the last.
// Errors: "invalid Topic; empty string", "invalid Topic; multi-level
// wildcard must be last level", and other "invalid Topic; ..." texts.
base::Error ValidateFilter(std::string_view filter);

// Checks a topic name given to Publish: as a filter, but with no wildcard
// at all ("invalid Topic; wildcards are not allowed in a topic name").
base::Error ValidateTopicName(std::string_view topic);

// The filter a subscription's messages are routed under: "$share/<group>/f"
// and "$queue/f" route as f, because the broker delivers them under their
// plain topic; any other filter routes as itself. The result views filter.
std::string_view RouteFilter(std::string_view filter);

// Whether topic matches filter: "+" matches one level, "#" the remaining
// levels (none included). A topic starting with "$" is not matched by a
// filter whose first level is a wildcard.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace drivlet::mqtt
