// Requests to S3-compatible object storage over libcurl: signed with AWS
// Signature V4 by libcurl itself, run in parallel through its multi
// interface, retried with back-off on time-outs, connection errors, 5xx
// and SlowDown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace drivlet::upload {

struct S3Config {
  std::string endpoint;  // "http://host:port" or "https://host", maybe a path
  std::string region = "us-east-1";
  std::string bucket;
  std::string accessKey;
  std::string secretKey;     // never printed
  std::string sessionToken;  // optional; sent as x-amz-security-token
  bool virtualHost = false;  // bucket.host instead of host/bucket
  // PEM file of the certificates to trust instead of the system's
  // (AWS_CA_BUNDLE); empty: the system's.
  std::string caBundle;
  std::chrono::seconds connectTimeout{10};
  // A transfer slower than 1 KiB/s for this long counts as timed out.
  std::chrono::seconds stallTimeout{30};
  // How long a request is retried after its first failure; zero: for ever.
  std::chrono::seconds giveUpAfter{0};
};

// The endpoint is checked by CheckEndpoint: "http://" or "https://", a
// host, no user information, query or fragment.
base::Error CheckEndpoint(const std::string& endpoint);

// key with each byte outside A-Z a-z 0-9 - _ . ~ / percent-encoded, as S3
// signs paths; with slash false "/" is encoded too (for query values).
std::string UriEncode(std::string_view key, bool slash = true);

// The URL of a key ("" is the bucket) with an encoded query (no "?").
std::string ObjectUrl(const S3Config& config, std::string_view key,
                      std::string_view query);

struct Request {
  std::string method = "GET";  // GET PUT POST DELETE HEAD
  std::string key;             // "" for the bucket itself
  std::string query;           // encoded, keys sorted, without "?"
  std::string contentMd5;      // base64; sent as Content-MD5 when not empty
  std::string body;            // sent when file is empty
  std::string file;            // send length bytes of file from offset
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  long status = 0;    // HTTP status; 0 when no answer came
  std::string body;   // up to 16 MiB
  std::string etag;   // the ETag header, quotes kept
  std::string code;   // the S3 error code of a failed answer
  base::Error err;    // the request failed for good (see Transfers::Run)
};

// The error of an answer with a status of 300 or more: "<Code>: <Message>
// (<method> <key>, HTTP <status>)", with the code from the XML body or,
// for a body-less answer, the status's usual name.
base::Error ErrorOf(const Request& request, Response& response);

// Whether the answer or transport failure is worth another try: no answer
// (connection refused or reset, time-out), 5xx, 429, SlowDown.
bool Retryable(const Response& response);

// Counters of one Transfers, for the progress line and the tests.
struct TransferStats {
  std::uint64_t requests = 0;  // attempts, retries included
  std::uint64_t puts = 0;      // successful PUTs of objects and parts
  std::uint64_t bytesSent = 0;
  std::uint64_t retries = 0;
};

// Runs requests, at most `parallel` at a time, on the thread that calls
// Run; the completion callbacks run on that thread too and may Add more.
// Stop may be called from any thread. Not copyable.
class Transfers {
 public:
  using Done = std::function<void(const Request&, Response&)>;
  // What the caller hears of outages: one call when requests start
  // failing for lack of an answer or a 5xx, one when an answer comes again.
  struct Hooks {
    std::function<void(const std::string& reason)> unreachable;
    std::function<void(std::chrono::steady_clock::duration)> reachable;
  };

  Transfers(S3Config config, int parallel, Hooks hooks);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Queues a request; done gets its final answer: success (2xx), a failed
  // answer that is not retried (err set from ErrorOf), or, after the
  // retry time of the config, the last failure.
  void Add(Request request, Done done);
  // Runs until nothing is queued or in flight, or until Stop. Returns
  // "stopped" when stopped (the callbacks of requests cut short are not
  // called), else success.
  base::Error Run();
  // One request, run to its end (Add and Run).
  Response Do(Request request);
  // Any thread: ends Run soon, also one that has not begun yet.
  void Stop();
  bool Stopping() const { return stopping.load(); }

  TransferStats Stats() const { return stats; }

 private:
  struct Job;
  void Start(std::unique_ptr<Job> job);
  void Finish(Job* job, int curlCode);
  static std::size_t ReadBody(char* buffer, std::size_t size, std::size_t n,
                              void* user);

  S3Config config;
  int parallel;
  Hooks hooks;
  void* multi = nullptr;  // CURLM*
  std::atomic<bool> stopping{false};
  std::deque<std::unique_ptr<Job>> waiting;
  std::vector<std::unique_ptr<Job>> delayed;  // waiting for a retry time
  std::map<void*, std::unique_ptr<Job>> running;  // by CURL*
  bool unreachable = false;
  std::chrono::steady_clock::time_point unreachableSince;
  TransferStats stats;
};

// MD5 of bytes, as lowercase hex and as base64 (for Content-MD5).
struct Digest {
  std::string hex;
  std::string base64;
};
Digest Md5Of(std::string_view bytes);
// MD5 of length bytes of the file from offset; fails with "unable to read
// <path>: <reason>".
base::Result<Digest> Md5OfFile(const std::string& path, std::uint64_t offset,
                               std::uint64_t length);
// The ETag storage gives a multipart object: MD5 of the parts' binary
// MD5s, "-", the number of parts (hex MD5s in, quoted ETag out).
std::string MultipartEtag(const std::vector<std::string>& partMd5Hex);

}  // namespace drivlet::upload
