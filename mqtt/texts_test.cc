// The composed texts of the client, in one table: users and tests match
// them exactly. The fixed ones (texts.h's constants) are checked where the
// client's calls give them, in tests/mqtt.
#include "mqtt/texts.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

// Runs each composing function once per case it distinguishes and compares the resulting text with
// a literal. The table is filled by calling the functions directly, so all texts exist before the
// loop starts checking them.
TEST(TextsTest, FixedTexts) {
  namespace error = boost::asio::error;
  // got is a std::string that owns its text, because the Error objects the rows are built from are
  // temporaries, gone once the table is initialised. RefusalError(6) covers the fallback after the
  // five named codes. The last three rows cover lower-casing of the system's message and the
  // special case for eof, while connection_reset shows that other link errors keep the system's
  // wording.
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {HandOverTimeoutError(RequestKind::kSubscribe).Text(),
       "subscribe was broken by timeout"},
      {HandOverTimeoutError(RequestKind::kUnsubscribe).Text(),
       "unsubscribe was broken by timeout"},
      {HandOverTimeoutError(RequestKind::kPublish).Text(),
       "publish was broken by timeout"},
      {ConnectionLostError(RequestKind::kSubscribe).Text(),
       "connection lost before Subscribe completed"},
      {ConnectionLostError(RequestKind::kUnsubscribe).Text(),
       "connection lost before Unsubscribe completed"},
      {ConnectionLostError(RequestKind::kPublish).Text(),
       "connection lost before Publish completed"},
      {NetworkError("unknown protocol").Text(),
       "network Error : unknown protocol"},
      {NetworkError(kNonConnack).Text(),
       "network Error : non-CONNACK first packet received"},
      {NetworkError(kNoConnack).Text(),
       "network Error : no CONNACK within the connect time-out"},
      {RefusalError(1).Text(), "unacceptable protocol version"},
      {RefusalError(2).Text(), "identifier rejected"},
      {RefusalError(3).Text(), "server Unavailable"},
      {RefusalError(4).Text(), "bad user name or password"},
      {RefusalError(5).Text(), "not Authorized"},
      {RefusalError(6).Text(), "connection refused with return code 6"},
      {CauseText(error::connection_refused), "connection refused"},
      {LinkCauseText(error::eof), "connection closed by broker"},
      {LinkCauseText(error::connection_reset), "connection reset by peer"},
  };
  for (const auto& c : cases) {
    // The wanted texts are all different, so the trace identifies the failing row.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace drivlet::mqtt
