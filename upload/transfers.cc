// Transfers: the libcurl multi loop behind upload/s3.h.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "upload/s3.h"

namespace drivlet::upload {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxBody = 16u << 20;
constexpr std::chrono::milliseconds kFirstRetry{500};
constexpr std::chrono::seconds kLongestRetry{30};
constexpr int kPollMs = 200;
constexpr long kUploadBuffer = 512L << 10;

// curl_global_init once, before the first handle.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Failures of the network or the peer, which another try may not meet.
bool RetryableTransport(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One request through all its tries, owned by one of waiting, running and delayed, or by the
// function moving it between them. The request, the callback, the count of tries and firstFailure
// last across tries; Start sets the response, handle, headers, file and byte count anew.
struct Transfers::Job {
  Request request;
  Done done;
  Response response;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  int fd = -1;
  std::uint64_t sent = 0;  // body bytes handed to curl in this attempt
  int attempts = 0;
  Clock::time_point firstFailure{};
  Clock::time_point due{};
  char errorText[CURL_ERROR_SIZE] = {};

  // Each member is reset after it is freed, so the destructor can call this again after Finish
  // has.
  void Release() {
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Job() { Release(); }
};

namespace {

// The full length is returned even for a piece left out at the limit, since curl takes any other
// count as a write error and ends the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  const size_t len = size * n;
  if (r->body.size() + len <= kMaxBody) r->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' ||
                             line.back() == ' ')) {
      line.remove_suffix(1);
    }
    r->etag.assign(line);
  }
  return len;
}

}  // namespace

// Hands curl the next piece of the body: from the file (the job's fd)
// or from memory.
size_t Transfers::ReadBody(char* buffer, size_t size, size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::uint64_t left = job->request.length - job->sent;
  const size_t want =
      static_cast<size_t>(std::min<std::uint64_t>(left, size * n));
  if (want == 0) return 0;
  if (job->fd < 0) {
    std::memcpy(buffer, job->request.body.data() + job->sent, want);
    job->sent += want;
    return want;
  }
  // Reads at an absolute position: with offset 8388608 and 524288 bytes sent, the next read starts
  // at 8912896. Reaching the end of the file early aborts the upload, because the length has
  // already been announced to the server.
  for (;;) {
    const ssize_t got =
        ::pread(job->fd, buffer, want,
                static_cast<off_t>(job->request.offset + job->sent));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return CURL_READFUNC_ABORT;
    job->sent += static_cast<std::uint64_t>(got);
    return static_cast<size_t>(got);
  }
}

Transfers::Transfers(S3Config config, int parallel, Hooks hooks)
    : config(std::move(config)),
      parallel(std::max(1, parallel)),
      hooks(std::move(hooks)) {
  GlobalInit();
  multi = curl_multi_init();
  // this-> picks the member, raised to at least 1; the plain name is the constructor's parameter.
  // With a limit of 0, Run would start nothing and never finish.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(this->parallel));
}

// The handles must leave the multi handle before clear frees them through ~Job, and the multi
// handle goes last. Callbacks of unfinished requests are not called.
Transfers::~Transfers() {
  for (auto& [easy, job] : running) {
    curl_multi_remove_handle(multi, easy);
  }
  running.clear();
  curl_multi_cleanup(multi);
}

// Only queues the request; Run sends it. A callback may call this during Run, which looks at the
// queue again before it reports success.
void Transfers::Add(Request request, Done done) {
  auto job = std::make_unique<Job>();
  job->request = std::move(request);
  job->done = std::move(done);
  waiting.push_back(std::move(job));
}

void Transfers::Stop() {
  stopping = true;
  curl_multi_wakeup(multi);
}

// Runs the whole queue, not just this request. An answer that came before Run was stopped is kept;
// otherwise Run's error becomes the response's.
Response Transfers::Do(Request request) {
  Response out;
  bool got = false;
  Add(std::move(request), [&](const Request&, Response& r) {
    out = std::move(r);
    got = true;
  });
  if (auto err = Run(); err && !got) out.err = err;
  return out;
}

// Begins one try, the first or a repeat, with a fresh handle. curl keeps pointers into the Job, to
// its body, response and error buffer; they stay valid while the unique_ptr moves, as the Job
// itself does not.
void Transfers::Start(std::unique_ptr<Job> job) {
  const Request& r = job->request;
  job->response = Response();
  job->sent = 0;
  job->errorText[0] = '\0';
  ++job->attempts;
  ++stats.requests;
  CURL* e = curl_easy_init();
  job->easy = e;
  const std::string url = ObjectUrl(config, r.key, r.query);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (!config.caBundle.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, config.caBundle.c_str());
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job->errorText);
  const std::string sigv4 = "aws:amz:" + config.region + ":s3";
  curl_easy_setopt(e, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(e, CURLOPT_USERNAME, config.accessKey.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, config.secretKey.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config.connectTimeout.count() * 1000));
  // Ends a try that stays below 1024 bytes a second for stallTimeout. No limit is set on the total
  // time, so a large file may take as long as it needs. The error is a timeout, which is retried.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(config.stallTimeout.count()));
  // Fewer, larger reads of the file per request than curl's 64 KiB.
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &job->response);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &job->response);
  curl_easy_setopt(e, CURLOPT_PRIVATE, job.get());
  curl_slist* h = nullptr;
  // The gateway needs the payload hash header in the signature; the body's
  // integrity is covered by Content-MD5 instead.
  h = curl_slist_append(h, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!config.sessionToken.empty()) {
    h = curl_slist_append(
        h, ("x-amz-security-token: " + config.sessionToken).c_str());
  }
  if (!r.contentMd5.empty()) {
    h = curl_slist_append(h, ("Content-MD5: " + r.contentMd5).c_str());
  }
  if (r.method == "PUT" && r.file.empty()) {
    // Sent from the request's own buffer, with no copy into curl's.
    job->request.length = r.body.size();
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, job->request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r.body.size()));
    h = curl_slist_append(h, "Content-Type: application/octet-stream");
  } else if (r.method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    job->fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(e, CURLOPT_READDATA, job.get());
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(job->request.length));
  } else if (r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, job->request.body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(r.body.size()));
    h = curl_slist_append(h, "Content-Type: application/xml");
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // curl does not copy the list, so the job keeps it until Release.
  job->headers = h;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  if (!r.file.empty() && job->fd < 0) {
    // Reported like a failed transfer, without a retry.
    job->response.err =
        base::Errorf("unable to read %s: %s", r.file, std::strerror(errno));
    // Finish looks the job up in running, so it is entered there although curl never gets it; -1
    // tells Finish to leave the multi handle alone.
    Job* raw = job.get();
    running.emplace(e, std::move(job));
    Finish(raw, -1);
    return;
  }
  curl_multi_add_handle(multi, e);
  running.emplace(e, std::move(job));
}

// Ends one try. curlCode is positive for a curl error, 0 when an HTTP answer came, whatever its
// status, and -1 when the transfer never began. The job goes either to delayed for another try or
// to its callback.
void Transfers::Finish(Job* job, int curlCode) {
  CURL* e = job->easy;
  auto it = running.find(e);
  std::unique_ptr<Job> owned = std::move(it->second);
  running.erase(it);
  if (curlCode >= 0) curl_multi_remove_handle(multi, e);
  Response& res = job->response;
  std::string transport;
  if (curlCode > 0) {
    transport = job->errorText[0] ? job->errorText
                                  : curl_easy_strerror(
                                        static_cast<CURLcode>(curlCode));
  } else if (curlCode == 0) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &res.status);
  }
  // The status has to be read before this, which frees the handle. It also closes the file, so a
  // job waiting for a retry holds none open.
  owned->Release();
  const bool failed = curlCode != 0 || res.status >= 300;
  if (curlCode == 0 && res.status < 300) {
    if (job->request.method == "PUT") {
      ++stats.puts;
      stats.bytesSent += job->request.length;
    }
  }
  if ((curlCode > 0 && RetryableTransport(curlCode)) ||
      (curlCode == 0 && Retryable(res))) {
    const auto now = Clock::now();
    const std::string reason =
        curlCode > 0 ? transport
                     : (ErrorOf(job->request, res).Text());
    // The hook is called only for the first failure of an outage; later ones stay quiet until an
    // answer that is not retried, even an error status, clears the flag.
    if (!unreachable) {
      unreachable = true;
      unreachableSince = now;
      if (hooks.unreachable) hooks.unreachable(reason);
    }
    if (job->attempts == 1 || job->firstFailure == Clock::time_point()) {
      job->firstFailure = now;
    }
    // A giveUpAfter of 0 means trying without end. Otherwise the time counts from this request's
    // first failure, not from when it was queued.
    const bool givingUp = config.giveUpAfter.count() > 0 &&
                          now - job->firstFailure >= config.giveUpAfter;
    if (!givingUp) {
      ++stats.retries;
      // Waits 500 ms after the first try, then 1, 2, 4, 8 and 16 s; the seventh gives 32 s, cut to
      // 30. Capping the shift at 6 keeps it from overflowing after many tries. The jitter of up to
      // 249 ms is added after the cut and spreads out requests that failed together.
      auto wait = kFirstRetry * (1 << std::min(job->attempts - 1, 6));
      if (wait > kLongestRetry) wait = kLongestRetry;
      static thread_local std::minstd_rand jitter{std::random_device{}()};
      wait += std::chrono::milliseconds(jitter() % 250);
      owned->due = now + wait;
      delayed.push_back(std::move(owned));
      return;
    }
    res.err = base::Errorf("gave up after %d tries: %s", job->attempts, reason);
  } else if (curlCode > 0) {
    // A local file that cannot be read, a certificate refused, a URL curl
    // cannot use: another try would end the same.
    if (curlCode == CURLE_PEER_FAILED_VERIFICATION ||
        curlCode == CURLE_SSL_CACERT_BADFILE) {
      res.code = "CertificateRefused";
    }
    res.err = base::Errorf("%s %s: %s", job->request.method,
                           job->request.key.empty() ? "bucket"
                                                    : job->request.key,
                           transport);
  } else if (curlCode == 0) {
    if (unreachable) {
      unreachable = false;
      if (hooks.reachable) hooks.reachable(Clock::now() - unreachableSince);
    }
    if (failed) res.err = ErrorOf(job->request, res);
  }
  // Called last, when the job has left running and its handle is gone, so the callback is free to
  // Add more.
  owned->done(owned->request, res);
}

// Loops until waiting, running and delayed are empty. Failed requests are reported to their
// callbacks, so the result is an error only after Stop.
base::Error Transfers::Run() {
  for (;;) {
    if (stopping) return base::NewError("stopped");
    const auto now = Clock::now();
    for (auto it = delayed.begin(); it != delayed.end();) {
      if ((*it)->due <= now) {
        waiting.push_front(std::move(*it));
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
    while (!waiting.empty() &&
           running.size() < static_cast<std::size_t>(parallel)) {
      std::unique_ptr<Job> job = std::move(waiting.front());
      // Taken off the queue first, since Start can reach a callback through Finish, and that may
      // add to the queue.
      waiting.pop_front();
      Start(std::move(job));
    }
    if (running.empty() && waiting.empty() && delayed.empty()) return {};
    int still = 0;
    curl_multi_perform(multi, &still);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // The message is gone once Finish removes the handle, so what is needed from it is read
      // before.
      Job* job = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &job);
      Finish(job, static_cast<int>(m->data.result));
    }
    // Callbacks may have queued more, or finished the last.
    const bool room = running.size() < static_cast<std::size_t>(parallel);
    if ((room && !waiting.empty()) ||
        (running.empty() && waiting.empty() && delayed.empty())) {
      continue;
    }
    int timeout = kPollMs;
    for (const auto& job : delayed) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          job->due - Clock::now())
                          .count();
      // Sleeps no longer than until the nearest retry: one due in 50 ms gives 50, one overdue
      // gives 0.
      timeout = std::max(0, std::min<int>(timeout, static_cast<int>(ms)));
    }
    // Less than a millisecond left rounds down to 0; waiting at least 1 ms keeps the loop from
    // spinning until then.
    curl_multi_poll(multi, nullptr, 0, std::max(timeout, 1), nullptr);
  }
}

}  // namespace drivlet::upload
