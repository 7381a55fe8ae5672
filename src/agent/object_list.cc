#include "agent/object_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "agent/generator.h"
#include "agent/list_lines.h"
#include "auth/credentials.h"
#include "auth/signer.h"
#include "base/errors.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "common/code_tables.h"
#include "jex/client.h"
#include "log/log.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/request.h"
#include "utils/crypto_util/rsa.h"
#include "utils/file_helpers.h"
#include "utils/object_list_split.h"

namespace tarnwell::agent {
namespace {

constexpr size_t kMaxIPListLine = 65536;
constexpr size_t kReadBuffer = 4096;

// An error whose text has every link's query cut (the transport's texts carry the URL).
Error withoutQueries(const Error& err) { return errors::New(CutLinkQueries(err.Text())); }

bool isIPv4(const std::string& host) {
  static const std::regex re(
      "^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$");
  return std::regex_match(host, re);
}

// Reads a list file from an offset one line at a time through a 4096-byte buffer. A line is the
// bytes up to and including a line feed; the bytes after the last line feed are the last line.
// The file was downloaded whole (its length checked), so an unterminated tail is a complete line
// whose object the task counts; dropping it would lose that object while the migration is
// reported done.
class LineReader {
 public:
  enum class Got { kLine, kEnd, kError };
  explicit LineReader(int fd) : fd_(fd) {}

  Got Next(std::string* line, Error* err) {
    line->clear();
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0) {
          if (errno == EINTR) continue;
          *err = errors::New(std::strerror(errno));
          return Got::kError;
        }
        if (n == 0) return line->empty() ? Got::kEnd : Got::kLine;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line->append(start, take);
      pos_ += take;
      if (nl) return Got::kLine;
    }
  }

 private:
  int fd_;
  char buf_[kReadBuffer];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

// ---- download ----

Result<int64_t> downloadFile2Local(const std::string& url, const std::string& filePath) {
  return downloadFile2Local(*DefaultHTTPClient, url, filePath);
}

Result<int64_t> downloadFile2Local(const http::Client& client, const std::string& url,
                                   const std::string& filePath) {
  auto [resp, err] = client.Get(url);
  if (err) return {-1, withoutQueries(err)};
  auto closer = io::CloseOnExit(resp->Body);
  if (resp->StatusCode != 200) {
    return {-1, errors::Errorf("download task list file failed, status: %s, statusCode: %d",
                               resp->Status, resp->StatusCode)};
  }
  auto [file, oerr] = io::File::OpenFile(filePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (oerr) return {-1, oerr};
  // The list file is 0644 whatever the process's umask or an earlier file's mode.
  ::fchmod(file->Fd(), 0644);
  int64_t want = resp->ContentLength;
  int64_t written = 0;
  Error copyErr;
  if (want > 0) {
    auto [n, cerr] = io::CopyN(*file, *resp->Body, want);
    written = n;
    copyErr = cerr;
  }
  Error closeErr = file->Close();
  if (copyErr) return {-1, withoutQueries(copyErr)};
  if (written != want) {
    return {-1, errors::New("written content size does not match the response content")};
  }
  if (closeErr) return {-1, closeErr};
  return {want, {}};
}

// ---- IP lists ----

Result<std::vector<std::string>> ParseIPList(std::string_view text) {
  std::vector<std::string> kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? text.npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() >= kMaxIPListLine) {
      return {{}, errors::Errorf("error reading IP list: a line of %d bytes or more", kMaxIPListLine)};
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed(strings::TrimSpace(line));
    if (trimmed.empty()) continue;
    std::string host;
    if (strings::HasPrefix(trimmed, "http://") || strings::HasPrefix(trimmed, "https://")) {
      auto [u, perr] = http::Url::Parse(trimmed);
      if (perr) continue;
      host = u.Hostname();
    } else {
      host = trimmed.substr(0, trimmed.find(':'));
    }
    if (isIPv4(host)) kept.push_back(trimmed);
  }
  return {std::move(kept), {}};
}

Result<std::vector<std::string>> GetIPListTypeEndpoint(const std::string& ak,
                                                       const std::string& sk,
                                                       const std::string& endpoint,
                                                       const std::string& fileLocation) {
  if (!strings::HasPrefix(fileLocation, "ruk:/")) {
    return {{}, errors::New("invalid ruk path format: missing 'ruk:/' prefix")};
  }
  std::string rest = fileLocation.substr(5);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    return {{}, errors::New("invalid ruk path format: missing bucket or object")};
  }
  std::string bucket = rest.substr(0, slash);
  std::string object(strings::TrimLeft(std::string_view(rest).substr(slash + 1), "/"));
  if (bucket.empty() || object.empty()) {
    return {{}, errors::New("invalid ruk path format: bucket or object is empty")};
  }

  auto conf = std::make_shared<jex::JexClientConfiguration>();
  if (endpoint.empty()) {
    return {{}, errors::New("failed to create RUK client: the object storage endpoint is empty")};
  }
  conf->Endpoint = endpoint;
  conf->UserAgent = jex::DEFAULT_USER_AGENT;
  if (!ak.empty() || !sk.empty()) {
    auto [creds, cerr] = auth::NewJexCredentials(ak, sk);
    if (cerr) return {{}, errors::Errorf("failed to create RUK client: %v", cerr)};
    conf->Credentials = creds;
  }
  conf->SignOption = auth::NewDefaultSignOptions();
  conf->Retry = ruk::api::DEFAULT_RUK_RETRY_POLICY;
  conf->RedirectDisabled = true;
  // Read while a migration task's lock is held: each attempt is bounded.
  conf->ConnectionTimeoutInMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(kLookupTimeout).count();
  conf->DialTimeout = std::chrono::seconds(2);
  conf->ReadTimeout = kListReadStall;
  auto [client, jerr] =
      jex::NewJexClientWithExclusiveHTTPClient(conf, std::make_shared<auth::JexV1Signer>());
  if (jerr) return {{}, errors::Errorf("failed to create RUK client: %v", jerr)};

  auto [got, gerr] = ruk::api::GetObject(*client, bucket, object, nullptr, nullptr);
  if (gerr) return {{}, errors::Errorf("failed to get object from RUK: %v", gerr)};
  // An IP list is a few lines; an object far larger is refused before it takes the agent's memory.
  auto [text, rerr] = io::ReadAllLimit(*got->Body, kMaxIPListBytes, "object " + fileLocation);
  (void)got->Body->Close();
  if (rerr) return {{}, errors::Errorf("error reading IP list: %v", rerr)};
  return ParseIPList(text);
}

std::pair<std::string, std::string> RotateAddress(const std::vector<std::string>& ips, int64_t n) {
  const int64_t l = static_cast<int64_t>(ips.size());
  if (l == 0) return {};  // a task without a list (one into another destination than the store)
  int64_t i = n % l;
  if (l == 1) return {ips[0], ips[0]};
  return {ips[i], ips[(i + n % (l - 1) + 1) % l]};
}

// ---- reading a slice ----

void AgentGenerator::generateTaskTolocalBuffer(MigrationTaskInfo& task) {
  MutexLock lk(task.TaskBuffer.Mu);
  const std::string& id = task.TaskID;
  log::Logger.Trace(
      "[task:%s] generate task from local object list, and send to local buffer, read offset: %d",
      id, task.DispcheckPoint.Offset.load());
  auto [path, perr] = ListFilePath(task);
  if (perr) {
    // No name (a FILESYSTEM task still waiting) or a name that could leave the data directory.
    log::Logger.Warn("[task:%s] open local file %s error: %s", id, task.LocalTaskFileName, perr);
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Logger.Warn("[task:%s] open local file %s error: %s", id, path,
                     io::NewPathError("open", path, errno));
    return;
  }
  auto closer = io::CloseFdOnExit(fd);

  const std::string provider = strings::ToUpper(task.SrcDataProvider);
  std::vector<std::string> ips;
  // IP lists are objects of the RUK store, read with the destination's keys and endpoint; a task
  // into another destination has neither, and its transfer tasks are refused by the worker with a
  // text naming the pair instead of the task stalling here at every pass.
  const bool intoRuk = common::DstCloudType[strings::ToUpper(task.DstDataProvider)] ==
                       common::KindCode(common::DestinationKind::kRUK);
  bool useIPs = intoRuk && (provider == "TAVORIX" || strings::HasPrefix(task.SrcEndpoint, "ruk:/"));
  if (useIPs) {
    auto [ak, aerr] = utils::crypto_util::RsaDecrypt(task.DstAkEncrypt);
    if (aerr) {
      log::Logger.Error("[task:%s] get tavorix endpoint during decrypt ak error: %s", id, aerr);
      return;
    }
    auto [sk, serr] = utils::crypto_util::RsaDecrypt(task.DstSkEncrypt);
    if (serr) {
      log::Logger.Error("[task:%s] get tavorix endpoint during decrypt sk error: %s", id, serr);
      return;
    }
    auto [list, lerr] = GetIPListTypeEndpoint(ak, sk, task.DstEndpoint, task.SrcEndpoint);
    if (!lerr && list.empty() && provider == "TAVORIX") {
      // Every line of this format needs an address: nothing can be built from an empty list.
      lerr = errors::Errorf("the IP list %s holds no address", task.SrcEndpoint);
    }
    if (lerr) {
      log::Logger.Error("[task:%s] get tavorix endpoint error: %s", id, lerr);
      return;
    }
    ips = std::move(list);
  }

  int64_t offset = task.DispcheckPoint.Offset.load();
  log::Logger.Debug("[taskid:%s] seek file %s to offset %d", id, path, offset);
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    log::Logger.Error("[task:%s] read local file %s error: %s", id, path,
                      io::NewPathError("seek", path, errno));
    return;
  }
  LineReader reader(fd);
  int64_t n = 0;
  int64_t end = offset;
  std::string line;
  while (!stop.load()) {
    Error rerr;
    LineReader::Got got = reader.Next(&line, &rerr);
    if (got == LineReader::Got::kEnd) {
      log::Logger.Info("[task:%s] local object list file read EOF", id);
      task.DispcheckPoint.CurrentSliceReadDone = true;
      if (!strings::HasSuffix(path, "data")) {
        if (Error err = utils::DeleteLocalFile(path)) {
          log::Logger.Warn("[task:%s] remove local file %s err: %s", id, path, err);
        } else {
          log::Logger.Trace("[task:%s] remove local file %s success", id, path);
        }
      }
      break;
    }
    if (got == LineReader::Got::kError) {
      log::Logger.Error("[task:%s] read local file %s error: %s", id, path, rerr);
      break;
    }
    end += static_cast<int64_t>(line.size());
    Error berr;
    if (provider == "TAVORIX") {
      auto [fields, serr] = utils::SplitTAVORIXObjectList(line);
      if (serr) continue;
      auto [address, backup] = RotateAddress(ips, n);
      berr = processTAVORIXObjectTransfer(fields, end, task, address, backup);
    } else if (provider == "TAVORIXHDFS") {
      auto [fields, serr] = utils::SplitTAVORIXHDFSObjectList(line);
      if (serr) continue;
      std::string address = ips.empty() ? "" : ips[static_cast<size_t>(n) % ips.size()];
      berr = processTAVORIXHDFSObjectTransfer(fields, end, task, address);
    } else {
      auto [fields, serr] = utils::SplitDefaultObjectList(line);
      if (serr) {
        log::Logger.Error("[task:%s] split local file %s error: %s", id, path, serr);
        continue;
      }
      std::string address = ips.empty() ? "" : ips[static_cast<size_t>(n) % ips.size()];
      berr = processObjectTransfer(fields, end, task, address);
    }
    if (berr) {
      log::Logger.Warn("[task:%s] add task to local buffer err: %s", id, berr);
      break;
    }
    task.DispcheckPoint.Offset = end;
    ++n;
  }
  log::Logger.Info("[task:%s] generate %d tasks to local buffer", id, n);
}

}  // namespace tarnwell::agent
