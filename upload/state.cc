#include "upload/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dataset/json.h"

namespace drivlet::upload {
namespace {

// The JSON that StateText writes, read back: objects, arrays, strings,
// non-negative integers, true, false and null.
struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  const Value* Find(std::string_view key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s(s) {}

  bool Document(Value& v) {
    if (!Read(v, 0)) return false;
    Space();
    return i == s.size();
  }

 private:
  void Space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' ||
                            s[i] == '\r')) {
      ++i;
    }
  }
  bool Word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  bool String(std::string& out) {
    if (i == s.size() || s[i] != '"') return false;
    for (++i; i < s.size();) {
      const char c = s[i++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i == s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // StateText escapes only control characters this way.
          if (i + 4 > s.size()) return false;
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s[i++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= h - '0';
            else if (h >= 'a' && h <= 'f') cp |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') cp |= h - 'A' + 10;
            else return false;
          }
          if (cp >= 0x80) return false;
          out += static_cast<char>(cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Read(Value& v, int depth) {
    if (depth > 8) return false;
    Space();
    if (i == s.size()) return false;
    const char c = s[i];
    if (c == '{') {
      v.kind = Value::kObject;
      ++i;
      Space();
      if (i < s.size() && s[i] == '}') return ++i, true;
      for (;;) {
        Space();
        std::string key;
        if (!String(key)) return false;
        Space();
        if (!Word(":")) return false;
        v.members.emplace_back(std::move(key), Value());
        if (!Read(v.members.back().second, depth + 1)) return false;
        Space();
        if (Word("}")) return true;
        if (!Word(",")) return false;
      }
    }
    if (c == '[') {
      v.kind = Value::kArray;
      ++i;
      Space();
      if (i < s.size() && s[i] == ']') return ++i, true;
      for (;;) {
        v.items.emplace_back();
        if (!Read(v.items.back(), depth + 1)) return false;
        Space();
        if (Word("]")) return true;
        if (!Word(",")) return false;
      }
    }
    if (c == '"') {
      v.kind = Value::kString;
      return String(v.text);
    }
    if (Word("true") || Word("false")) {
      v.kind = Value::kBool;
      v.boolean = s[i - 1] == 'e' && s[i - 2] == 'u';
      return true;
    }
    if (Word("null")) return true;
    if (c < '0' || c > '9') return false;
    v.kind = Value::kNumber;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      if (v.number > (UINT64_MAX - d) / 10) return false;
      v.number = v.number * 10 + d;
      ++i;
    }
    return i - start < 2 || s[start] != '0';
  }

  std::string_view s;
  std::size_t i = 0;
};

void AppendField(std::string& out, const char* key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  dataset::AppendJsonString(out, value);
}

void AppendField(std::string& out, const char* key, std::uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

void AppendStamp(std::string& out, const FileStamp& stamp) {
  AppendField(out, "size", stamp.size);
  out += ',';
  AppendField(out, "mtime_ns", static_cast<std::uint64_t>(stamp.mtimeNs));
}

base::Error Bad(const std::string& what) {
  return base::NewError("bad upload state: " + what);
}

// The member key of o as a string or a number; false when it is missing
// or of another kind.
bool Get(const Value& o, const char* key, std::string& out) {
  const Value* v = o.Find(key);
  if (!v || v->kind != Value::kString) return false;
  out = v->text;
  return true;
}

bool Get(const Value& o, const char* key, std::uint64_t& out) {
  const Value* v = o.Find(key);
  if (!v || v->kind != Value::kNumber) return false;
  out = v->number;
  return true;
}

bool GetStamp(const Value& o, FileStamp& stamp) {
  std::uint64_t mtime = 0;
  if (!Get(o, "size", stamp.size) || !Get(o, "mtime_ns", mtime)) return false;
  stamp.mtimeNs = static_cast<std::int64_t>(mtime);
  return true;
}

std::string Reason() { return std::strerror(errno); }

}  // namespace

std::string StateText(const UploadState& state) {
  std::string out = "{\"version\":1,";
  AppendField(out, "target", state.target);
  out += ",\"uploaded_at\":";
  if (state.uploadedAt.empty()) {
    out += "null";
  } else {
    dataset::AppendJsonString(out, state.uploadedAt);
  }
  out += state.deleting ? ",\"deleting\":true" : ",\"deleting\":false";
  out += ",\n\"files\":[";
  bool first = true;
  for (const auto& [path, f] : state.files) {
    out += first ? "\n{" : ",\n{";
    first = false;
    AppendField(out, "path", path);
    out += ',';
    AppendStamp(out, f.stamp);
    out += ',';
    AppendField(out, "md5", f.md5);
    out += '}';
  }
  out += "],\n\"multipart\":[";
  first = true;
  for (const auto& [path, m] : state.multipart) {
    out += first ? "\n{" : ",\n{";
    first = false;
    AppendField(out, "path", path);
    out += ',';
    AppendStamp(out, m.stamp);
    out += ',';
    AppendField(out, "upload_id", m.uploadId);
    out += ',';
    AppendField(out, "part_size", m.partSize);
    out += ",\"parts\":[";
    for (std::size_t k = 0; k < m.parts.size(); ++k) {
      if (k) out += ',';
      out += '{';
      AppendField(out, "number", static_cast<std::uint64_t>(m.parts[k].number));
      out += ',';
      AppendField(out, "etag", m.parts[k].etag);
      out += '}';
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

base::Result<UploadState> ParseState(std::string_view text) {
  Value root;
  if (!JsonReader(text).Document(root) || root.kind != Value::kObject) {
    return {{}, Bad("not a JSON object")};
  }
  std::uint64_t version = 0;
  if (!Get(root, "version", version) || version != 1) {
    return {{}, Bad("unknown version")};
  }
  UploadState st;
  if (!Get(root, "target", st.target)) return {{}, Bad("no target")};
  if (const Value* u = root.Find("uploaded_at");
      u && u->kind == Value::kString) {
    st.uploadedAt = u->text;
  }
  if (const Value* d = root.Find("deleting"); d && d->kind == Value::kBool) {
    st.deleting = d->boolean;
  }
  const Value* files = root.Find("files");
  const Value* multipart = root.Find("multipart");
  if (!files || files->kind != Value::kArray || !multipart ||
      multipart->kind != Value::kArray) {
    return {{}, Bad("no files or multipart list")};
  }
  for (const Value& f : files->items) {
    std::string path;
    SentFile sent;
    if (f.kind != Value::kObject || !Get(f, "path", path) ||
        !GetStamp(f, sent.stamp) || !Get(f, "md5", sent.md5)) {
      return {{}, Bad("bad file entry")};
    }
    st.files[path] = sent;
  }
  for (const Value& m : multipart->items) {
    std::string path;
    MultipartState mp;
    const Value* parts = m.Find("parts");
    if (m.kind != Value::kObject || !Get(m, "path", path) ||
        !GetStamp(m, mp.stamp) || !Get(m, "upload_id", mp.uploadId) ||
        !Get(m, "part_size", mp.partSize) || !parts ||
        parts->kind != Value::kArray) {
      return {{}, Bad("bad multipart entry")};
    }
    for (const Value& p : parts->items) {
      PartSent part;
      std::uint64_t number = 0;
      if (p.kind != Value::kObject || !Get(p, "number", number) ||
          !Get(p, "etag", part.etag) || number < 1 || number > 10000) {
        return {{}, Bad("bad part entry")};
      }
      part.number = static_cast<int>(number);
      mp.parts.push_back(part);
    }
    st.multipart[path] = mp;
  }
  return {std::move(st), {}};
}

base::Result<UploadState> LoadState(const std::string& setDir) {
  const std::string path = setDir + "/" + kStateFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {UploadState(), {}};
    return {{}, base::Errorf("unable to read %s: %s", path, Reason())};
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {{}, base::Errorf("unable to read %s: %s", path, Reason())};
  return ParseState(text.str());
}

base::Error SaveState(const std::string& setDir, const UploadState& state) {
  const std::string tmp = setDir + "/" + kStateNewFile;
  const std::string path = setDir + "/" + kStateFile;
  const std::string text = StateText(state);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        0644);
  if (fd < 0) return base::Errorf("unable to write %s: %s", tmp, Reason());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = Reason();
      ::close(fd);
      return base::Errorf("unable to write %s: %s", tmp, why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = Reason();
    ::close(fd);
    return base::Errorf("unable to write %s: %s", tmp, why);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Errorf("unable to write %s: %s", path, Reason());
  }
  const int dirFd = ::open(setDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace drivlet::upload
