// Building the review pages.
#include "review/page.h"

#include "dataset/json.h"
#include "review/page_assets.h"
#include "review/thumbs.h"

namespace drivlet::review {
namespace {

std::string JsonString(const std::string& s) {
  std::string out;
  dataset::AppendJsonString(out, s);
  return out;
}

// The word null is a valid JSON value, so a missing reading still fills its place in a column of
// DataJson.
std::string OptNumber(const std::optional<double>& v, int decimals) {
  return v ? Number(*v, decimals) : "null";
}

// A JSON text made safe inside <script>: no "</script>" or "<!--" can
// close or open anything there.
std::string ForScript(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Range(std::uint64_t first, std::uint64_t last) {
  return first == last ? std::to_string(first)
                       : std::to_string(first) + "-" + std::to_string(last);
}

void Figure(std::string& out, const char* name, const std::string& value) {
  // name goes in unescaped and so must be a literal without markup characters; value may hold any
  // text.
  out += "<div><dt>";
  out += name;
  out += "</dt><dd>" + EscapeHtml(value) + "</dd></div>";
}

// The info figures as a definition list.
std::string FiguresHtml(const SetData& set, const Figures& f) {
  std::string out = "<dl class=\"figures\">";
  Figure(out, "records",
         std::to_string(f.records) +
             (f.excludedRecords
                  ? " (" + std::to_string(f.excludedRecords) + " excluded)"
                  : ""));
  Figure(out, "duration", Number(f.durationS, 2) + " s");
  Figure(out, "frame rate",
         (f.medianFps ? Number(*f.medianFps, 1) + "/s median" : "-") +
             std::string(f.achievedFps
                             ? ", " + Number(*f.achievedFps, 1) + "/s achieved"
                             : ""));
  Figure(out, "size", HumanBytes(f.diskBytes));
  Figure(out, "runs", std::to_string(set.runs.size()));
  Figure(out, "gaps",
         std::to_string(set.gapCount) +
             (f.longestGapMs
                  ? ", longest " + Number(*f.longestGapMs, 1) + " ms after #" +
                        std::to_string(f.longestGapAfter)
                  : ""));
  // A mean stands for all three: min and max are dereferenced on its presence alone, so the three
  // must be set together.
  Figure(out, "steering",
         f.steeringMean ? "min " + Number(*f.steeringMin, 3) + ", max " +
                              Number(*f.steeringMax, 3) + ", mean " +
                              Number(*f.steeringMean, 3)
                        : "none");
  Figure(out, "steering age",
         set.steeringAgeP50
             ? "p50 " + OptNumber(set.steeringAgeP50, 1) + " ms, p99 " +
                   OptNumber(set.steeringAgeP99, 1) + " ms, max " +
                   OptNumber(set.steeringAgeMax, 1) + " ms"
             : "unknown");
  Figure(out, "refused", set.refused ? RefusedText(*set.refused) : "unknown");
  // Gives for example "5-9 (hand), 12": Range drops the second number for a single record, and an
  // empty reason drops its brackets.
  std::string excl;
  for (const Exclusion& e : set.exclusions) {
    excl += (excl.empty() ? "" : ", ") + Range(e.first, e.last) +
            (e.reason.empty() ? "" : " (" + e.reason + ")");
  }
  Figure(out, "exclusions", excl.empty() ? "none" : excl);
  if (!set.records.empty()) {
    Figure(out, "received",
           set.records.front().receivedAtText + " to " +
               set.records.back().receivedAtText);
  }
  out += "</dl>";
  return out;
}

// The data block the script reads: one array per column.
std::string DataJson(const SetData& set, const std::string& datasetDir,
                     const std::vector<bool>& hasThumb) {
  // The columns are parallel: entry k of each belongs to records[k]. So each pass of the loop must
  // add exactly one entry to every column, null where there is nothing, or all later entries would
  // shift against the others.
  const auto& recs = set.records;
  // Times are sent as seconds since the first record, to the millisecond: one received 50 ms after
  // it gives 0.05.
  const double t0 = recs.empty() ? 0 : recs.front().receivedAt;
  std::string index, t, s, c, image, thumb, fid;
  for (std::size_t k = 0; k < recs.size(); ++k) {
    const Record& r = recs[k];
    const char* sep = k ? "," : "";
    index += sep + std::to_string(r.index);
    t += sep + Number(r.receivedAt - t0, 3);
    s += sep + OptNumber(r.steering, 4);
    c += sep + OptNumber(r.confidence, 3);
    // An image that IsOwnImage does not accept is sent as null, and so is its thumbnail, so its
    // path is left out of the data.
    const bool own = IsOwnImage(r.image);
    image += sep + (own ? JsonString(r.image) : "null");
    // hasThumb may be shorter than the records; the missing entries count as no thumbnail.
    thumb += sep + (own && k < hasThumb.size() && hasThumb[k]
                        ? JsonString(ThumbPath(r.image))
                        : "null");
    fid += sep + JsonString(r.frameId);
  }
  std::string runs, gaps, excl;
  // Runs, gaps and exclusions are sent as arrays whose fields are told apart by position, for
  // example [1,10,"first record"],[11,20,"reconnection"]; the order inside the brackets is part of
  // the format.
  for (const Run& r : set.runs) {
    runs += (runs.empty() ? "[" : ",[") + std::to_string(r.firstIndex) + "," +
            std::to_string(r.lastIndex) + "," + JsonString(r.reason) + "]";
  }
  for (const Gap& g : set.gaps) {
    gaps += (gaps.empty() ? "[" : ",[") + std::to_string(g.afterIndex) + "," +
            Number(g.ms, 1) + "]";
  }
  for (const Exclusion& e : set.exclusions) {
    excl += (excl.empty() ? "[" : ",[") + std::to_string(e.first) + "," +
            std::to_string(e.last) + "," + JsonString(e.reason) + "]";
  }
  // The parts above hold no outer brackets, so an empty one still gives a valid [].
  return "{\"set\":" + JsonString(set.name) +
         ",\"dir\":" + JsonString(datasetDir) + ",\"index\":[" + index +
         "],\"t\":[" + t + "],\"s\":[" + s + "],\"c\":[" + c + "],\"image\":[" +
         image + "],\"thumb\":[" + thumb + "],\"fid\":[" + fid +
         "],\"runs\":[" + runs + "],\"gaps\":[" + gaps + "],\"exclusions\":[" +
         excl + "]}";
}

// Nothing may be fetched but the set's own files and inline code.
constexpr char kPolicy[] =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
    "'none'; img-src 'self' file:; style-src 'unsafe-inline'; script-src "
    "'unsafe-inline'\">\n";

}  // namespace

std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the & of an entity just written is not escaped again. Both quote
  // characters are covered, which lets the result stand in a quoted attribute value as well as in
  // text.
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Builds the page as one string, with style, data and script inline; the frames themselves are
// only named by path in the data block.
std::string ReviewPage(const SetData& set, const Figures& figures,
                       const std::string& datasetDir,
                       const std::vector<bool>& hasThumb) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head>\n"
      "<meta charset=\"utf-8\">\n";
  // The policy must come before the style and scripts, since a browser does not apply a meta
  // policy to what precedes it.
  out += kPolicy;
  out += "<title>" + EscapeHtml(set.name) + " - review</title>\n<style>";
  out += kPageStyle;
  // The index is linked one directory up, which matches IndexPage linking to this page as the
  // set's name, a slash and kReviewPage.
  out += "</style>\n</head><body>\n<header><h1>set " + EscapeHtml(set.name) +
         " <a href=\"../" + kIndexPage + "\">all sets</a></h1>\n";
  out += FiguresHtml(set, figures);
  // The frame, caption and grid elements are written empty: the list of records is only in the
  // data block that follows.
  out +=
      "</header>\n<div id=\"top\"><div id=\"plotbox\">"
      "<svg id=\"plot\" xmlns=\"http://www.w3.org/2000/svg\"></svg>"
      "<div class=\"legend\"><span class=\"s\">steering -1..1</span>"
      "<span class=\"c\">confidence 0..1</span><span class=\"g\">| gap</span>"
      "<span class=\"r\">| run start</span><span>shaded: excluded</span>"
      "<span>click: frame, shift-click: range, arrow keys: step, space: "
      "play</span></div></div>\n"
      "<div id=\"viewer\"><div class=\"frame\" id=\"large-frame\">"
      "<img id=\"large\" alt=\"\"></div>"
      "<div class=\"caption\" id=\"frame-caption\"></div>"
      "<div id=\"controls\"><button id=\"prev\">&larr;</button>"
      "<button id=\"play\">play</button><button id=\"next\">&rarr;</button>"
      "<button id=\"mark-start\">range start</button>"
      "<button id=\"mark-end\">range end</button></div></div></div>\n"
      "<div id=\"selection\"><span id=\"selection-range\">no range selected"
      "</span><label>reason <input id=\"reason\" size=\"24\"></label>"
      "<code id=\"command\"></code><button id=\"copy\" disabled>copy</button>"
      "</div>\n<div id=\"grid\"></div>\n"
      "<script id=\"data\" type=\"application/json\">";
  // Browsers do not decode entities inside a script element, so EscapeHtml would damage the JSON;
  // ForScript uses JSON's own escape instead. The block comes before the script so that it is
  // already in the page when the script runs.
  out += ForScript(DataJson(set, datasetDir, hasThumb));
  out += "</script>\n<script>";
  out += kPageScript;
  out += "</script>\n</body></html>\n";
  return out;
}

std::string IndexPage(const std::vector<SetData>& sets,
                      const std::vector<Figures>& figures,
                      const std::vector<bool>& hasPage) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head>\n"
      "<meta charset=\"utf-8\">\n";
  out += kPolicy;
  out += "<title>dataset - review</title>\n<style>";
  out += kPageStyle;
  // These rules go into the style element still open from above, after the shared ones, and so win
  // over equally specific ones.
  out +=
      "table{border-collapse:collapse;margin:12px}"
      "td,th{padding:4px 10px;border-bottom:1px solid #333;text-align:left;"
      "vertical-align:top}td.n{text-align:right;"
      "font-variant-numeric:tabular-nums}img.first{width:96px;height:72px;"
      "object-fit:cover;display:block}"
      "</style>\n</head><body>\n<header><h1>"
      "dataset: " +
      std::to_string(sets.size()) + (sets.size() == 1 ? " set" : " sets") +
      "</h1></header>\n<table id=\"sets\"><thead><tr><th></th><th>set</th>"
      "<th>records</th><th>duration</th><th>frame rate</th><th>size</th>"
      "<th>runs</th><th>gaps</th><th>steering</th><th>excluded</th></tr>"
      "</thead><tbody>\n";
  for (std::size_t k = 0; k < sets.size(); ++k) {
    const SetData& set = sets[k];
    // figures must run parallel to sets and be at least as long, as it is indexed without a check;
    // a short hasPage only loses links.
    const Figures& f = figures[k];
    const std::string link = EscapeHtml(set.name) + "/" + kReviewPage;
    out += "<tr data-set=\"" + EscapeHtml(set.name) + "\"><td>";
    // A set without records has no first image, so its cell stays empty.
    if (!set.records.empty() && IsOwnImage(set.records.front().image)) {
      out += "<img class=\"first\" alt=\"\" src=\"" + EscapeHtml(set.name) +
             "/" + EscapeHtml(ThumbPath(set.records.front().image)) + "\">";
    }
    // The cells must keep the order of the ten headings above.
    out +=
        "</td><td>" +
        (k < hasPage.size() && hasPage[k]
             ? "<a href=\"" + link + "\">" + EscapeHtml(set.name) + "</a>"
             : EscapeHtml(set.name)) +
        "</td><td class=\"n\">" + std::to_string(f.records) +
        "</td><td class=\"n\">" + Number(f.durationS, 1) +
        " s</td><td class=\"n\">" +
        (f.medianFps ? Number(*f.medianFps, 1) + "/s" : "-") +
        "</td><td class=\"n\">" + HumanBytes(f.diskBytes) +
        "</td><td class=\"n\">" + std::to_string(set.runs.size()) +
        "</td><td class=\"n\">" + std::to_string(set.gapCount) + "</td><td>" +
        (f.steeringMean
             ? Number(*f.steeringMin, 2) + " to " + Number(*f.steeringMax, 2) +
                   ", mean " + Number(*f.steeringMean, 2)
             : "-") +
        "</td><td class=\"n\">" + std::to_string(f.excludedRecords) +
        "</td></tr>\n";
  }
  out += "</tbody></table>\n</body></html>\n";
  return out;
}

}  // namespace drivlet::review
