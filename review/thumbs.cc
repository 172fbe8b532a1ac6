// Thumbnails through libjpeg-turbo: the image decoded at the smallest
// scale that is still wide enough, which skips most of the inverse DCT
// work, then encoded again.
#include "review/thumbs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "review/file.h"

namespace drivlet::review {
namespace {

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in dir, or none when it does not exist yet.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The largest image side thumbnailed: an 8K camera's frame fits.
constexpr int kMaxSide = 8192;

// One decoder and one encoder per thread.
class Thumbnailer {
 public:
  explicit Thumbnailer(const ThumbOptions& options)
      : options(options),
        decoder(tjInitDecompress()),
        encoder(tjInitCompress()) {}
  ~Thumbnailer() {
    if (decoder) tjDestroy(decoder);
    if (encoder) tjDestroy(encoder);
  }
  Thumbnailer(const Thumbnailer&) = delete;
  Thumbnailer& operator=(const Thumbnailer&) = delete;

  // Makes the thumbnail of the image at from in the file to.
  base::Error Make(const std::string& from, const std::string& dir,
                   const std::string& name) {
    if (!decoder || !encoder) return base::NewError("no JPEG codec");
    auto [jpeg, err] = ReadWholeFile(from);
    if (err) return err;
    int width, height, subsamp, colorspace;
    auto* src = reinterpret_cast<unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(decoder, src, jpeg.size(), &width, &height,
                            &subsamp, &colorspace) != 0) {
      return base::NewError(tjGetErrorStr2(decoder));
    }
    // The header's size is the file's word: a few bytes can claim 65535 x
    // 65535, which even at 1/8 would be hundreds of MiB per thread.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
      return base::Errorf("image is %d x %d pixels, more than %d on a side",
                          width, height, kMaxSide);
    }
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor pick{1, 1};
    int pickWidth = width;
    for (int i = 0; i < count; ++i) {
      const int w = TJSCALED(width, factors[i]);
      if (w >= std::min(options.width, width) && w < pickWidth) {
        pick = factors[i];
        pickWidth = w;
      }
    }
    const int w = TJSCALED(width, pick);
    const int h = TJSCALED(height, pick);
    pixels.resize(static_cast<std::size_t>(w) * h * 3);
    if (tjDecompress2(decoder, src, jpeg.size(), pixels.data(), w, 0, h,
                      TJPF_RGB, TJFLAG_FASTDCT) != 0 &&
        tjGetErrorCode(decoder) == TJERR_FATAL) {
      return base::NewError(tjGetErrorStr2(decoder));
    }
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    if (tjCompress2(encoder, pixels.data(), w, 0, h, TJPF_RGB, &out, &outSize,
                    TJSAMP_420, options.quality, TJFLAG_FASTDCT) != 0) {
      tjFree(out);
      return base::NewError(tjGetErrorStr2(encoder));
    }
    std::string bytes(reinterpret_cast<char*>(out), outSize);
    tjFree(out);
    return ReplaceFile(dir, name, bytes, /*sync=*/false);
  }

 private:
  const ThumbOptions& options;
  tjhandle decoder;
  tjhandle encoder;
  std::vector<unsigned char> pixels;
};

}  // namespace

std::string ThumbPath(const std::string& image) {
  return std::string(kThumbsDir) + "/" + BaseName(image);
}

unsigned UsableProcessors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return std::max(1, CPU_COUNT(&cpus));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

ThumbReport MakeThumbs(const SetData& set, const ThumbOptions& options) {
  ThumbReport report;
  const std::string dir = set.dir + "/" + kThumbsDir;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    report.failed.push_back(std::string(kThumbsDir) + ": " +
                            std::strerror(errno));
    return report;
  }
  const std::set<std::string> have = Names(dir);
  std::vector<const Record*> todo;
  for (const Record& r : set.records) {
    if (!IsOwnImage(r.image)) {
      report.failed.push_back(r.image + ": not an image file of the set");
    } else if (have.count(BaseName(r.image))) {
      ++report.kept;
    } else {
      todo.push_back(&r);
    }
  }
  if (todo.empty()) return report;

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> made{0};
  base::Mutex muFailed;
  std::vector<std::string> failed = report.failed;  // guarded by muFailed
  auto work = [&] {
    Thumbnailer thumbnailer(options);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= todo.size()) return;
      const Record& r = *todo[i];
      base::Error err =
          thumbnailer.Make(set.dir + "/" + r.image, dir, BaseName(r.image));
      if (err) {
        base::MutexLock lock(muFailed);
        failed.push_back(r.image + ": " + err.Text());
      } else {
        made.fetch_add(1);
      }
    }
  };
  const unsigned n = std::min<std::size_t>(
      options.threads ? options.threads : UsableProcessors(), todo.size());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  // One sync of the folder for all of them: a thumbnail lost in a crash is
  // only made again.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::syncfs(dfd);
    ::close(dfd);
  }
  report.made = made.load();
  std::sort(failed.begin(), failed.end());
  report.failed = std::move(failed);
  return report;
}

}  // namespace drivlet::review
