// Gap reports for the tap.
#include "tools/gaps.h"

#include <cstdio>

#include "base/format.h"

namespace drivlet::tools {
namespace {

using std::chrono::nanoseconds;

std::optional<nanoseconds> TimeOf(const events::FrameRef& ref) {
  if (!ref.has_created_at()) return std::nullopt;
  return std::chrono::seconds(ref.created_at().seconds()) +
         nanoseconds(ref.created_at().nanos());
}

// An id's trailing decimal number ("frame-17" gives "frame-" and 17), when
// it has one of at most 18 digits.
struct Numbered {
  std::string prefix;
  uint64_t number;
};
std::optional<Numbered> SplitNumber(const std::string& id) {
  size_t digits = id.size();
  while (digits > 0 && id[digits - 1] >= '0' && id[digits - 1] <= '9') {
    --digits;
  }
  if (digits == id.size() || id.size() - digits > 18) return std::nullopt;
  return Numbered{id.substr(0, digits), std::stoull(id.substr(digits))};
}

std::string Seconds(nanoseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s",
                std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

std::string Printable(const std::string& id) {
  bool plain = !id.empty() && id.find_first_not_of(
                                  "abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789-._:") == std::string::npos;
  return plain ? id : base::Quote(id);
}

std::vector<std::string> GapWatch::Check(const events::RecordMessage& rec) {
  std::vector<std::string> reports;
  const std::string set = "record set " + Printable(rec.recordset()) + ": ";
  const std::string& id = rec.frame().id().id();
  const std::optional<nanoseconds> createdAt = TimeOf(rec.frame().id());

  if (previous && previous->recordSet == rec.recordset()) {
    const std::optional<Numbered> was = SplitNumber(previous->frameId);
    const std::optional<Numbered> now = SplitNumber(id);
    if (was && now && was->prefix == now->prefix &&
        now->number != was->number + 1) {
      const std::string span =
          " from " + Printable(previous->frameId) + " to " + Printable(id);
      if (now->number > was->number) {
        reports.push_back(set + "frame id jumps" + span + " (" +
                          std::to_string(now->number - was->number - 1) +
                          " missing)");
      } else if (now->number == was->number) {
        reports.push_back(set + "frame id " + Printable(id) + " repeats");
      } else {
        reports.push_back(set + "frame id goes back" + span);
      }
    }
    if (previous->createdAt && createdAt) {
      const nanoseconds step = *createdAt - *previous->createdAt;
      if (step > limits.maxFrameInterval) {
        reports.push_back(set + "frame time jumps " + Seconds(step) + " to " +
                          Printable(id));
      } else if (step < nanoseconds::zero()) {
        reports.push_back(set + "frame time goes back " + Seconds(-step) +
                          " to " + Printable(id));
      }
    }
  }

  if (const std::optional<nanoseconds> steeringAt =
          TimeOf(rec.steering().frame_ref());
      steeringAt && createdAt &&
      *createdAt - *steeringAt > limits.maxSteeringAge) {
    reports.push_back(set + "steering " + Seconds(*createdAt - *steeringAt) +
                      " older than frame " + Printable(id));
  }

  previous = Previous{rec.recordset(), id, createdAt};
  return reports;
}

}  // namespace drivlet::tools
