# Writes OUT, a C++ file defining kPageStyle and kPageScript from CSS and
# JS, as raw string literals.
file(READ ${CSS} css)
file(READ ${JS} js)
file(WRITE ${OUT} "// Generated from page.css and page.js; edit those.
#include \"review/page_assets.h\"

namespace drivlet::review {

const char kPageStyle[] = R\"drivlet(${css})drivlet\";
const char kPageScript[] = R\"drivlet(${js})drivlet\";

}  // namespace drivlet::review
")
