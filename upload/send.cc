// SetUploader's sending: single PUTs in parallel, multipart uploads with
// their parts in parallel, and what a listing shows is already there.
#include <algorithm>
#include <functional>

#include "upload/read_ahead.h"
#include "upload/uploader.h"

namespace drivlet::upload {
namespace {

std::string Quoted(const std::string& hex) { return "\"" + hex + "\""; }

// The parts of a file of size bytes: (offset, length) for numbers 1..n.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Parts(
    std::uint64_t size, std::uint64_t partSize) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  // The last part takes what is left: size 10 with partSize 4 gives (0,4), (4,4), (8,2), and size
  // 0 gives no parts. partSize must be above 0, or the loop would not advance.
  for (std::uint64_t at = 0; at < size; at += partSize) {
    parts.emplace_back(at, std::min(partSize, size - at));
  }
  return parts;
}

base::Result<std::vector<std::string>> PartMd5s(const std::string& path,
                                                std::uint64_t size,
                                                std::uint64_t partSize) {
  std::vector<std::string> md5s;
  for (const auto& [at, len] : Parts(size, partSize)) {
    auto [d, err] = Md5OfFile(path, at, len);
    if (err) return {{}, err};
    md5s.push_back(d.hex);
  }
  return {std::move(md5s), {}};
}

}  // namespace

// Sets aside the files the storage already has, sends the small ones in parallel, then the large
// ones one after another. Each file is entered in state.files as it completes, so an error later
// on does not undo the record. A file that cannot be read locally is reported by the return value
// alone, not through fail.
base::Error SetUploader::SendFiles(const std::string& set,
                                   const std::string& setDir,
                                   std::vector<LocalFile>& todo,
                                   UploadState& state, Outcome& out,
                                   OpError& fail) {
  if (todo.empty()) return {};
  // What an earlier run sent without getting to note it: found by key,
  // size and MD5, not sent again.
  auto [listed, listErr] =
      ListObjects(transfers, ObjectKey(options, set, ""), &fail);
  if (fail) return fail.err;
  std::vector<LocalFile> singles;
  std::vector<LocalFile> multis;
  for (const LocalFile& f : todo) {
    const std::string path = setDir + "/" + f.path;
    // A file of exactly partSize still goes as a single PUT.
    const bool multi = f.stamp.size > options.partSize;
    auto it = listed.find(ObjectKey(options, set, f.path));
    // Only a file whose listed object has the same size is hashed, which spares reading those that
    // must be sent anyway. One with a multipart upload noted in state is not looked up here, so
    // that the upload is not left open.
    if (it != listed.end() && it->second.size == f.stamp.size &&
        !state.multipart.count(f.path)) {
      std::string md5;
      std::string want;
      if (multi) {
        auto [md5s, err] = PartMd5s(path, f.stamp.size, options.partSize);
        if (err) return err;
        // This ETag depends on where the parts were cut, so an object sent with another partSize
        // does not match and is sent again.
        want = MultipartEtag(md5s);
        md5 = Md5OfFile(path, 0, f.stamp.size).value.hex;
      } else {
        auto [d, err] = Md5OfFile(path, 0, f.stamp.size);
        if (err) return err;
        md5 = d.hex;
        want = Quoted(md5);
      }
      if (it->second.etag == want) {
        state.files[f.path] = {f.stamp, md5};
        ++out.filesFound;
        Advance(f.stamp.size, true, false);
        continue;
      }
    }
    (multi ? multis : singles).push_back(f);
  }

  base::Error firstErr;
  std::size_t next = 0;
  std::size_t inFlight = 0;
  // The bodies waiting to go are held in memory: one more than in flight.
  const std::size_t window = static_cast<std::size_t>(options.parallel) + 1;
  std::vector<ReadAhead::Item> items;
  for (const LocalFile& f : singles) {
    items.push_back({setDir + "/" + f.path, f.stamp.size});
  }
  // The items have the order of singles, and pump calls Next once for each index it takes; that
  // keeps body and file paired.
  ReadAhead bodies(std::move(items), window);
  // A std::function, so that the completion callback can call pump by name to refill the window.
  std::function<void()> pump = [&] {
    // One request more than transfers runs at a time is handed over: with parallel 4, a fifth is
    // already queued when one of the four ends.
    while (!firstErr && inFlight < window && next < singles.size()) {
      const LocalFile f = singles[next++];
      FileBody body = bodies.Next();
      if (body.err) {
        firstErr = body.err;
        return;
      }
      Request req;
      req.method = "PUT";
      req.key = ObjectKey(options, set, f.path);
      req.body = std::move(body.bytes);
      const Digest d = body.md5;
      req.contentMd5 = d.base64;
      ++inFlight;
      // f and d are copied because they end with this turn of the loop, while the callback runs
      // later, inside transfers.Run.
      transfers.Add(std::move(req), [&, f, d](const Request& r,
                                              Response& res) {
        --inFlight;
        if (res.err) {
          // The first failure is the one reported. pump starts nothing once firstErr is set, but
          // requests already handed over still finish and record their files.
          if (!firstErr) {
            firstErr = res.err;
            fail = {res.err, res.code};
          }
          return;
        }
        if (res.etag != Quoted(d.hex)) {
          if (!firstErr) {
            firstErr = base::Errorf("%s: ETag %s is not the MD5 %s of what "
                                    "was sent",
                                    r.key, res.etag, d.hex);
          }
          return;
        }
        state.files[f.path] = {f.stamp, d.hex};
        ++out.filesSent;
        Advance(f.stamp.size, true, true);
        SaveSoon(setDir, state);
        pump();
      });
    }
  };
  pump();
  if (auto err = transfers.Run()) return err;
  if (firstErr) return firstErr;

  for (const LocalFile& f : multis) {
    if (auto err = SendMultipart(set, setDir, f, state, fail)) return err;
    ++out.filesSent;
  }
  return {};
}

// Takes one large file from its digests to a finished object: resume or abort an earlier upload,
// send the parts that are lacking, complete, and compare the object's ETag. The file enters
// state.files only after that comparison.
base::Error SetUploader::SendMultipart(const std::string& set,
                                       const std::string& setDir,
                                       const LocalFile& file,
                                       UploadState& state, OpError& fail) {
  const std::string key = ObjectKey(options, set, file.path);
  const std::string path = setDir + "/" + file.path;
  const auto parts = Parts(file.stamp.size, options.partSize);
  auto partMd5s = PartMd5s(path, file.stamp.size, options.partSize);
  if (partMd5s.err) return partMd5s.err;
  const std::vector<std::string> md5s = std::move(partMd5s.value);

  // An upload begun earlier for this very file goes on; one for another
  // version of it, or with other parts, is aborted.
  std::map<int, ObjectInfo> have;
  auto it = state.multipart.find(file.path);
  if (it != state.multipart.end()) {
    if (it->second.stamp == file.stamp &&
        it->second.partSize == options.partSize) {
      auto [listed, err] = ListParts(transfers, key, it->second.uploadId, &fail);
      if (fail && fail.code != "NoSuchUpload") return fail.err;
      if (fail) {
        // Without this reset the test after CreateMultipart would take the old NoSuchUpload for a
        // new failure. With the entry erased, a new upload is begun below.
        fail = {};
        state.multipart.erase(it);
      } else {
        have = std::move(listed);
      }
    } else {
      if (OpError e = AbortMultipart(transfers, key, it->second.uploadId)) {
        fail = e;
        return e.err;
      }
      state.multipart.erase(it);
    }
  }
  if (!state.multipart.count(file.path)) {
    auto [id, err] = CreateMultipart(transfers, key, &fail);
    if (fail) return fail.err;
    state.multipart[file.path] = {file.stamp, id, options.partSize, {}};
    // The id is handed over for saving before any part is sent, since a later run can resume or
    // abort only an upload whose id it finds in state.
    SaveSoon(setDir, state, true);
  }
  MultipartState& mp = state.multipart[file.path];
  std::vector<std::string> etags(parts.size());
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    auto h = have.find(static_cast<int>(n));
    // A listed part counts only if its MD5 and size fit the file as just hashed. Otherwise its
    // slot stays empty and the part is sent again under the same number, which replaces it in S3.
    if (h != have.end() && h->second.etag == Quoted(md5s[n - 1]) &&
        h->second.size == parts[n - 1].second) {
      etags[n - 1] = h->second.etag;
      Advance(parts[n - 1].second, false, false);
    }
  }
  base::Error firstErr;
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    if (!etags[n - 1].empty()) continue;
    Request req;
    req.method = "PUT";
    req.key = key;
    // The keys are in sorted order, as Request asks, and slash is false so that a / in the id
    // becomes %2F.
    req.query = "partNumber=" + std::to_string(n) +
                "&uploadId=" + UriEncode(mp.uploadId, false);
    req.file = path;
    req.offset = parts[n - 1].first;
    req.length = parts[n - 1].second;
    // Hashed again at sending: if the part has changed since md5s was taken, its ETag will differ
    // from md5s[n - 1] and the callback reports it.
    auto [d, err] = Md5OfFile(path, req.offset, req.length);
    if (err) return err;
    req.contentMd5 = d.base64;
    transfers.Add(std::move(req), [&, n](const Request& r, Response& res) {
      if (res.err || res.etag != Quoted(md5s[n - 1])) {
        if (!firstErr) {
          firstErr = res.err ? res.err
                             : base::Errorf("%s part %d: ETag %s is not the "
                                            "MD5 %s of what was sent",
                                            r.key, n, res.etag, md5s[n - 1]);
          fail = {firstErr, res.code};
        }
        return;
      }
      // Parts may finish in any order; the index n - 1 puts each ETag where CompleteMultipart
      // expects it.
      etags[n - 1] = res.etag;
      mp.parts.push_back({static_cast<int>(n), res.etag});
      Advance(r.length, false, true);
      SaveSoon(setDir, state);
    });
  }
  if (auto err = transfers.Run()) return err;
  if (firstErr) return firstErr;
  if (OpError e = CompleteMultipart(transfers, key, mp.uploadId, etags)) {
    fail = e;
    return e.err;
  }
  // The completion's answer may carry no ETag; the object's own says
  // whether the storage put the parts together as sent.
  auto [head, headErr] = HeadObject(transfers, key, &fail);
  if (fail) return fail.err;
  if (head.etag != MultipartEtag(md5s)) {
    return base::Errorf("%s: ETag %s is not %s of the parts sent", key,
                        head.etag, MultipartEtag(md5s));
  }
  // state.files holds the MD5 of the whole file, which cannot be had from the part digests, so the
  // file is read once more.
  auto [whole, err] = Md5OfFile(path, 0, file.stamp.size);
  if (err) return err;
  // mp refers to the entry erased here and must not be used from this point on.
  state.multipart.erase(file.path);
  state.files[file.path] = {file.stamp, whole.hex};
  // The bytes were already counted part by part, hence 0.
  Advance(0, true, false);
  SaveSoon(setDir, state, true);
  return {};
}

}  // namespace drivlet::upload
