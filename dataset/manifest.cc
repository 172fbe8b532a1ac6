// The manifest's text, both ways.
#include "dataset/manifest.h"

#include <utility>

#include "dataset/catalog.h"
#include "dataset/json.h"
#include "dataset/json_read.h"

namespace drivlet::dataset {
namespace {

// An absent value becomes null rather than 0, so that Millis can tell "not measured" from a real 0
// ms when the text is read back.
void MillisOrNull(std::string& out, const std::optional<double>& ms) {
  if (ms) {
    AppendJsonMillis(out, *ms);
  } else {
    out += "null";
  }
}

void AppendGap(std::string& out, const Gap& g) {
  out += "{\"after_index\":" + std::to_string(g.afterIndex) + ",\"ms\":";
  AppendJsonMillis(out, g.ms);
  out += '}';
}

// A missing key, null and a value of another kind all give "", the same form the structs use for
// an absent time.
std::string Text(const Json* v) {
  return v != nullptr && v->kind == Json::kString ? v->text : "";
}

// The parsed number is still text here and is converted on use. Null or a missing key gives
// nothing, the reverse of MillisOrNull.
std::optional<double> Millis(const Json* v) {
  if (v == nullptr || v->kind != Json::kNumber) return std::nullopt;
  return std::strtod(v->text.c_str(), nullptr);
}

}  // namespace

// Builds the line by appending in a fixed order, so the order of the statements is the order of
// the keys in the file. ParseManifest looks keys up by name and ignores "keys", so a new field
// needs a matching step in both functions.
std::string ManifestText(const Manifest& m) {
  std::string out = "{\"keys\":[";
  for (std::size_t i = 0; i < kCatalogKeys.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, kCatalogKeys[i]);
  }
  out += "],\"count\":" + std::to_string(m.count);
  out += ",\"first_received_at\":";
  // With no records the times are null whatever the fields hold.
  AppendJsonStringOrNull(out, m.count > 0 ? m.firstReceivedAt : "");
  out += ",\"last_received_at\":";
  AppendJsonStringOrNull(out, m.count > 0 ? m.lastReceivedAt : "");
  out += ",\"runs\":[";
  for (std::size_t i = 0; i < m.runs.size(); ++i) {
    const Run& r = m.runs[i];
    if (i > 0) out += ',';
    out += "{\"first_index\":" + std::to_string(r.firstIndex) +
           ",\"last_index\":" + std::to_string(r.lastIndex) + ',';
    AppendJsonKey(out, "first_received_at");
    AppendJsonStringOrNull(out, r.firstReceivedAt);
    out += ',';
    AppendJsonKey(out, "last_received_at");
    AppendJsonStringOrNull(out, r.lastReceivedAt);
    out += ',';
    AppendJsonKey(out, "reason");
    AppendJsonString(out, r.reason);
    out += '}';
  }
  const RefusedCounts& c = m.refused;
  out += "],\"refused\":{\"undecodable\":" + std::to_string(c.undecodable) +
         ",\"unsafe_name\":" + std::to_string(c.unsafeName) +
         ",\"below_floor\":" + std::to_string(c.belowFloor) +
         ",\"write_failed\":" + std::to_string(c.writeFailed) + "}";
  out += ",\"gaps\":{\"count\":" + std::to_string(m.gapCount) +
         ",\"longest_ms\":";
  // The length and the index of the longest gap are null together; ParseManifest takes the length
  // as the sign that there is a gap.
  if (m.longestGap) {
    AppendJsonMillis(out, m.longestGap->ms);
    out += ",\"longest_after_index\":" +
           std::to_string(m.longestGap->afterIndex);
  } else {
    out += "null,\"longest_after_index\":null";
  }
  // The list is written as given, without trimming it to kMaxListedGaps here; whoever fills m.gaps
  // keeps that limit. gapCount above is separate and may be larger than the list.
  out += ",\"list\":[";
  for (std::size_t i = 0; i < m.gaps.size(); ++i) {
    if (i > 0) out += ',';
    AppendGap(out, m.gaps[i]);
  }
  out += "]},\"steering_age_ms\":{\"p50\":";
  MillisOrNull(out, m.ageP50);
  out += ",\"p99\":";
  MillisOrNull(out, m.ageP99);
  out += ",\"max\":";
  MillisOrNull(out, m.ageMax);
  out += "},\"outages\":[";
  for (std::size_t i = 0; i < m.outages.size(); ++i) {
    const Outage& o = m.outages[i];
    if (i > 0) out += ',';
    out += '{';
    AppendJsonKey(out, "lost_at");
    AppendJsonStringOrNull(out, o.lostAt);
    out += ',';
    AppendJsonKey(out, "cause");
    AppendJsonString(out, o.cause);
    out += ',';
    AppendJsonKey(out, "restored_at");
    AppendJsonStringOrNull(out, o.restoredAt);
    out += '}';
  }
  out += "]}\n";
  return out;
}

// Refuses the text only when it does not parse, is not an object or has no usable count. Other
// parts may be missing or odd and then leave their fields empty or at their defaults.
std::optional<Manifest> ParseManifest(std::string_view text) {
  const std::optional<Json> v = ParseJson(text);
  if (!v || v->kind != Json::kObject) return std::nullopt;
  Manifest m;
  if (!WholeNumber(v->Find("count"), m.count)) return std::nullopt;
  m.firstReceivedAt = Text(v->Find("first_received_at"));
  m.lastReceivedAt = Text(v->Find("last_received_at"));
  if (const Json* runs = v->Find("runs"); runs != nullptr) {
    for (const Json& r : runs->items) {
      Run run;
      // A run without both indexes says nothing about what it covers, so it is skipped while the
      // remaining runs are still read.
      if (!WholeNumber(r.Find("first_index"), run.firstIndex) ||
          !WholeNumber(r.Find("last_index"), run.lastIndex)) {
        continue;
      }
      run.firstReceivedAt = Text(r.Find("first_received_at"));
      run.lastReceivedAt = Text(r.Find("last_received_at"));
      run.reason = Text(r.Find("reason"));
      m.runs.push_back(std::move(run));
    }
  }
  if (const Json* c = v->Find("refused"); c != nullptr) {
    // The results are ignored on purpose of leniency: one unusable counter does not make the whole
    // manifest unreadable.
    WholeNumber(c->Find("undecodable"), m.refused.undecodable);
    WholeNumber(c->Find("unsafe_name"), m.refused.unsafeName);
    WholeNumber(c->Find("below_floor"), m.refused.belowFloor);
    WholeNumber(c->Find("write_failed"), m.refused.writeFailed);
  }
  if (const Json* g = v->Find("gaps"); g != nullptr) {
    WholeNumber(g->Find("count"), m.gapCount);
    // A null longest_ms leaves longestGap empty, so writing the manifest again gives both nulls.
    // With 1234.5 and index 17 it becomes Gap{17, 1234.5}.
    if (auto ms = Millis(g->Find("longest_ms"))) {
      Gap longest{0, *ms};
      WholeNumber(g->Find("longest_after_index"), longest.afterIndex);
      m.longestGap = longest;
    }
    if (const Json* list = g->Find("list"); list != nullptr) {
      for (const Json& e : list->items) {
        // Unlike a run, a gap is kept even when a part of it is missing; without a numeric "ms"
        // its length stays 0.
        Gap gap;
        WholeNumber(e.Find("after_index"), gap.afterIndex);
        if (auto ms = Millis(e.Find("ms"))) gap.ms = *ms;
        m.gaps.push_back(gap);
      }
    }
  }
  if (const Json* a = v->Find("steering_age_ms"); a != nullptr) {
    m.ageP50 = Millis(a->Find("p50"));
    m.ageP99 = Millis(a->Find("p99"));
    m.ageMax = Millis(a->Find("max"));
  }
  if (const Json* outages = v->Find("outages"); outages != nullptr) {
    // A null restored_at becomes "", which marks a connection that had not come back.
    for (const Json& o : outages->items) {
      m.outages.push_back({Text(o.Find("lost_at")), Text(o.Find("cause")),
                           Text(o.Find("restored_at"))});
    }
  }
  return m;
}

}  // namespace drivlet::dataset
