/*
 * Carries out S3 bucket operations by building a Request, sending it through Transfers and reading
 * the XML answer. Run does the sending and Parse the reading; listings repeat the pair page by
 * page until the last one. Operations that return a Result give back an empty value on failure and
 * describe the error in fail, so a caller needs fail to tell a failure from, say, an empty
 * listing. The multipart calls belong in order: CreateMultipart yields the upload id that listing,
 * completing and aborting take.
 */
#include "upload/bucket.h"

#include "upload/xml.h"

namespace drivlet::upload {
namespace {

// Runs request; on failure fills fail and returns false.
bool Run(Transfers& t, Request request, Response& out, OpError* fail) {
  out = t.Do(std::move(request));
  if (!out.err) return true;
  if (fail) *fail = {out.err, out.code};
  return false;
}

// Sets out only when the body parses. The request serves just to name the method and key in the
// error, with "bucket" for a request without a key.
bool Parse(const Response& r, const Request& request, XmlElement& out,
           OpError* fail) {
  auto [xml, err] = ParseXml(r.body);
  if (err) {
    if (fail) {
      *fail = {base::Errorf("unreadable answer to %s %s: %v", request.method,
                            request.key.empty() ? "bucket" : request.key, err),
               ""};
    }
    return false;
  }
  out = std::move(xml);
  return true;
}

// Reads leading digits and stops at the first other character: "120" gives 120, "12a" gives 12,
// and an empty or absent text 0.
std::uint64_t Number(const std::string& text) {
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return n;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

base::Result<std::map<std::string, ObjectInfo>> ListObjects(
    Transfers& t, const std::string& prefix, OpError* fail) {
  std::map<std::string, ObjectInfo> objects;
  std::string token;
  for (;;) {
    Request req;
    req.method = "GET";
    if (!token.empty()) {
      // Signature Version 4 sorts the query by parameter name; the token is put first to keep that
      // order.
      req.query = "continuation-token=" + UriEncode(token, false) + "&";
    }
    req.query += "list-type=2&prefix=" + UriEncode(prefix, false);
    Response r;
    XmlElement xml;
    // A failure on a later page drops the pages already read, so a partial listing is never
    // returned.
    if (!Run(t, req, r, fail) || !Parse(r, req, xml, fail)) return {{}, {}};
    for (const XmlElement& c : xml.children) {
      if (c.name != "Contents") continue;
      objects[c.ChildText("Key")] = {Number(c.ChildText("Size")),
                                     c.ChildText("ETag")};
    }
    token = xml.ChildText("NextContinuationToken");
    // The token is checked too, because an empty one would request the first page again, without
    // end.
    if (xml.ChildText("IsTruncated") != "true" || token.empty()) break;
  }
  return {std::move(objects), {}};
}

// Pages like ListObjects, with the last part number as marker, and keys the map by part number, so
// parts come out in ascending order whatever order the answer has.
base::Result<std::map<int, ObjectInfo>> ListParts(Transfers& t,
                                                  const std::string& key,
                                                  const std::string& uploadId,
                                                  OpError* fail) {
  std::map<int, ObjectInfo> parts;
  std::string marker;
  for (;;) {
    Request req;
    req.method = "GET";
    req.key = key;
    if (!marker.empty()) req.query = "part-number-marker=" + marker + "&";
    req.query += "uploadId=" + UriEncode(uploadId, false);
    Response r;
    XmlElement xml;
    if (!Run(t, req, r, fail) || !Parse(r, req, xml, fail)) return {{}, {}};
    for (const XmlElement& c : xml.children) {
      if (c.name != "Part") continue;
      parts[static_cast<int>(Number(c.ChildText("PartNumber")))] = {
          Number(c.ChildText("Size")), c.ChildText("ETag")};
    }
    marker = xml.ChildText("NextPartNumberMarker");
    if (xml.ChildText("IsTruncated") != "true" || marker.empty()) break;
  }
  return {std::move(parts), {}};
}

base::Result<std::string> CreateMultipart(Transfers& t, const std::string& key,
                                          OpError* fail) {
  Request req;
  req.method = "POST";
  req.key = key;
  // "uploads=": the gateway refuses the signature of a bare "uploads".
  req.query = "uploads=";
  Response r;
  XmlElement xml;
  if (!Run(t, req, r, fail) || !Parse(r, req, xml, fail)) return {{}, {}};
  std::string id = xml.ChildText("UploadId");
  // Without an id the upload could be neither completed nor aborted, so this counts as a failure.
  if (id.empty()) {
    if (fail) *fail = {base::Errorf("no upload id for %s", key), ""};
    return {{}, {}};
  }
  return {std::move(id), {}};
}

// etags[i] belongs to part i + 1, so the list must be in part order and without holes. The tags go
// into the XML as they are given. An empty OpError means success.
OpError CompleteMultipart(Transfers& t, const std::string& key,
                          const std::string& uploadId,
                          const std::vector<std::string>& etags) {
  Request req;
  req.method = "POST";
  req.key = key;
  req.query = "uploadId=" + UriEncode(uploadId, false);
  req.body = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    req.body += "<Part><PartNumber>" + std::to_string(i + 1) +
                "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  }
  req.body += "</CompleteMultipartUpload>";
  Response r;
  OpError fail;
  // Run gets a copy of req, since ErrorOf below still needs it.
  if (!Run(t, req, r, &fail)) return fail;
  // A 200 may still carry an error in its body.
  if (auto [xml, err] = ParseXml(r.body); !err && xml.name == "Error") {
    r.status = 500;
    // Braces evaluate from left to right, so r.code is read after ErrorOf has run.
    return {ErrorOf(req, r), r.code};
  }
  return {};
}

OpError AbortMultipart(Transfers& t, const std::string& key,
                       const std::string& uploadId) {
  Request req;
  req.method = "DELETE";
  req.key = key;
  req.query = "uploadId=" + UriEncode(uploadId, false);
  Response r;
  OpError fail;
  // An upload that no longer exists counts as aborted, so the call can be repeated.
  if (!Run(t, req, r, &fail) && fail.code != "NoSuchUpload") return fail;
  return {};
}

// A HEAD answer has no body to parse. Only the ETag is filled in; the size is 0 whatever the
// object's length.
base::Result<ObjectInfo> HeadObject(Transfers& t, const std::string& key,
                                    OpError* fail) {
  Request req;
  req.method = "HEAD";
  req.key = key;
  Response r;
  if (!Run(t, req, r, fail)) return {{}, {}};
  return {{0, r.etag}, {}};
}

}  // namespace drivlet::upload
