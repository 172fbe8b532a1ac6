// The review page's style sheet and script, built in from page.css and
// page.js.
#pragma once

namespace drivlet::review {

extern const char kPageStyle[];
extern const char kPageScript[];

}  // namespace drivlet::review
