/*
 * Turns one split line of an object list into one transfer task and queues it in the migration
 * task's buffer. AgentGenerator::generateTaskTolocalBuffer picks the builder by source provider
 * and calls it with TaskBuffer.Mu held. Each builder starts from baseTask, adds what its line
 * format carries, then calls GenTransferID and Add. The builders index their required fields
 * without a size check, so they must get only lines that the matching splitter accepted. Bad
 * escapes, unusable links and failed link lookups do not stop a builder: it still queues a task.
 * Link text headed for the log goes through CutLinkQueries first.
 */
#include "agent/list_lines.h"

#include <ctime>

#include "agent/conf/configure.h"
#include "base/errors.h"
#include "base/strfmt.h"
#include "base/strings.h"
#include "common/code_tables.h"
#include "http/header_url.h"
#include "http/secrets.h"
#include "log/log.h"
#include "services/vorda/file_metas.h"
#include "services/vorda/reply_body.h"

namespace tarnwell::agent {
namespace {

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, which unescape
// takes as a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass from left to right, so a decoded byte is not looked at again: "%2541" gives "%41", not
// "A". The first broken escape fails the whole text and returns no partial result.
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text. For "a%4" the "%" is at 1 and 1 + 2 is not below 3,
      // so nothing past the end is read and the escape counts as broken.
      bool two = i + 2 < s.size();
      int hi = two ? hexValue(s[i + 1]) : -1;
      int lo = two ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // substr stops at the end of the text, so a cut-off escape such as "%4" is quoted as it
        // stands.
        std::string_view bad = s.substr(i, 3);
        return {"", errors::Errorf("invalid URL escape %q", std::string(bad))};
      }
      // For "%41" this is 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step skips the "%".
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return {std::move(out), {}};
}

std::string upper(const std::string& s) { return strings::ToUpper(s); }

// The fields every builder fills the same way from the migration task.
std::shared_ptr<common::TransferTask> baseTask(const MigrationTaskInfo& task, int64_t offset) {
  auto t = std::make_shared<common::TransferTask>();
  t->Type = 0;
  t->SrcType = common::SrcCloudType[upper(task.SrcDataProvider)];
  t->DstType = common::DstCloudType[upper(task.DstDataProvider)];
  t->SrcAkEncrypt = task.SrcAkEncrypt;
  t->SrcSkEncrypt = task.SrcSkEncrypt;
  t->SrcBucketName = task.SrcBucket;
  t->SrcRegion = task.SrcRegion;
  t->SrcPrefix = task.SrcPrefix;
  t->DstAkEncrypt = task.DstAkEncrypt;
  t->DstSkEncrypt = task.DstSkEncrypt;
  t->DstSessionToken = task.DstSessionToken;
  t->DstEndpoint = task.DstEndpoint;
  t->DstBucketName = task.DstBucket;
  t->DstRegion = task.DstRegion;
  t->DstPrefix = task.DstPrefix;
  t->DstStorageClass = task.DstStorageClass;
  t->DstBucketStorageClass = task.DstBucketStorageClass;
  t->DstACL = task.DstACL;
  t->EncryptionType = 1;
  t->MigTaskInfoID = task.TaskID;
  t->Strategy = task.Strategy;
  t->TaskCreatetime = static_cast<int64_t>(std::time(nullptr));
  t->TaskExpiretime = Cfg.Agent.TaskExpireTime;
  t->MaxRetryTime = Cfg.Agent.DispatchMaxRetryTimes;
  // The callers pass the position just past the line, not its start. updateDispatchCheckPoint
  // copies it to the snapshot's DispatchOffset once this task is done, so the reported offset
  // never points into the middle of a line.
  t->Offset = offset;
  // sliceTails reads this status on the last task of a slice as not yet leased.
  t->Status = common::TASK_WAITING;
  return t;
}

// Where a link's query ends inside free text (JSON, a record dump).
bool endsLink(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare as
  // below a space, and end a link in the middle of a UTF-8 name, leaving the rest of its query in
  // the text.
  return c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == ',' || c == '}' ||
         c == ']' || static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string QueryEscape(std::string_view s) { return http::QueryEscape(s); }

int64_t ParseListSize(std::string_view s) {
  // ParseInt gives 0 for a syntax error and the nearest limit for a value out of range.
  return strings::ParseInt(s, 10, 64).value;
}

std::string FindDstObjectNameForHttp(const std::vector<std::string>& fields) {
  if (fields.size() != 4) return "";
  // The fourth field has two uses: the overwrite mark, handled in processObjectTransfer, or a
  // destination name. The mark must not become an object name.
  if (fields[3] == common::intToStrMap("strategy", 0)) return "";
  auto [name, err] = QueryUnescape(fields[3]);
  // A name that cannot be decoded counts as none, so the object keeps its source name at the
  // destination.
  return err ? "" : name;
}

std::string CutLinkQueries(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t a = text.find("http://", i);
    size_t b = text.find("https://", i);
    // npos is the largest size_t, so the minimum is the nearer link, or the only one found, and is
    // npos just when neither scheme occurs.
    size_t start = std::min(a, b);
    if (start == std::string_view::npos) break;
    size_t end = start;
    while (end < text.size() && !endsLink(text[end])) ++end;
    std::string_view link = text.substr(start, end - start);
    out.append(text.substr(i, start - i));
    out.append(http::CutQuery(link));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// ---- download links ----

// Minutes a download link stays valid (7 days): the transfer task may wait that long for a worker.
constexpr int64_t kDlinkExpireMin = 10080;

Result<std::string> GetDlinkForVORDAObject(const std::string& name, const MigrationTaskInfo& task,
                                           const http::Client& client) {
  const std::string& id = task.TaskID;
  vorda::FileMetasQuery q{task.SrcEndpoint, task.SrcBucket, std::string(task.SrcAkEncrypt), name,
                          kDlinkExpireMin};
  const std::string paths = vorda::PathsValue(name);
  auto [req, rerr] = vorda::NewFileMetasRequest(q);
  if (rerr) {
    log::Logger.Error(
        "[task:%s] get VORDA object meta request build failed, appid: %s, path: %s, errmsg: %s", id,
        task.SrcBucket, paths, rerr);
    return {"", rerr};
  }
  log::Logger.Info("[task:%s] get VORDA object meta request:%#v", id,
                   http::MaskUrl(vorda::FileMetasURL(q)));
  // The caller holds the migration task's lock: the lookup must end in bounded time.
  http::Client bounded = client;
  // Set on a copy, so the caller's client keeps its own time-out.
  bounded.Timeout = kLookupTimeout;
  auto [resp, serr] = bounded.Do(req);
  if (serr) {
    log::Logger.Error("[task:%s] get VORDA object meta failed, appid: %s, path: %s, errmsg: %s", id,
                      task.SrcBucket, paths, serr);
    return {"", serr};
  }
  // Bounded as the worker's replies of the platform are: the endpoint is the task's.
  auto [body, berr] = vorda::ReadReplyBody(*resp->Body);
  (void)resp->Body->Close();
  if (berr) {
    log::Logger.Error(
        "[task:%s] get VORDA object meta read body failed, appid: %s, path: %s, errmsg: %s", id,
        task.SrcBucket, paths, berr);
    return {"", berr};
  }
  log::Logger.Info("[task:%s] get VORDA object meta response body:%s", id, CutLinkQueries(body));

  auto [reply, perr] = vorda::DecodeFileMetasResponse(body, vorda::MetasKeys::kDownloadLinks);
  if (perr) {
    log::Logger.Error(
        "[task:%s] get VORDA object meta unmarshal body failed, appid: %s, path: %s, errmsg: %s",
        id, task.SrcBucket, paths, perr);
    return {"", perr};
  }
  // A rendering for the log alone, built by hand so that each link loses its query before it is
  // written.
  std::string shown =
      "vordaObjectMetaResponse{Errno:" + std::to_string(reply.Errno) + ", VORDAObjectInfo:[";
  for (size_t i = 0; i < reply.Info.size(); ++i) {
    shown += (i ? ", " : "") + std::string("vordaObjectMetaInfo{Dlink:") +
             CutLinkQueries(reply.Info[i].Dlink) + "}";
  }
  shown += "]}";
  log::Logger.Info("[task:%s] get VORDA object meta response:%#v", id, shown);
  // The test for an empty list also guards the access to Info[0] below.
  if (reply.Errno != 0 || reply.Info.empty()) {
    log::Logger.Error("[task:%s] get VORDA object meta errno code is:%d, appid: %s, path: %s", id,
                      reply.Errno, task.SrcBucket, paths);
    return {"", errors::New("get VORDA object meta error")};
  }
  const std::string& link = reply.Info[0].Dlink;
  log::Logger.Info("[task:%s] get VORDA object meta dlink:%s", id, CutLinkQueries(link));
  log::Logger.Info("[task:%s] get VORDA final dlink:%s", id, CutLinkQueries(link));
  // The link goes back whole: its query carries the signature the download needs.
  return {link, {}};
}

// ---- builders ----

Error AgentGenerator::processObjectTransfer(const std::vector<std::string>& fields, int64_t offset,
                                            MigrationTaskInfo& task, const std::string& address) {
  const std::string& id = task.TaskID;
  auto t = baseTask(task, offset);
  if (address.empty()) {
    t->SrcEndpoint = task.SrcEndpoint;
  } else if (address.size() < 4 || !strings::HasPrefix(address, "http")) {
    t->SrcEndpoint = "http://" + address;
  } else {
    t->SrcEndpoint = address;
  }
  t->ObjectSize = ParseListSize(fields[2]);
  // Overrides the migration task's strategy for this one object.
  if (fields.size() > 3 && fields[3] == "FORCE_OVERWRITE") t->Strategy = 0;

  auto [name, uerr] = QueryUnescape(fields[0]);
  if (uerr) {
    log::Logger.Warn("[task:%s] Unescape srcObjectName err:%s", id, uerr);
    // The raw text stands in for the name. Returning an error instead would end the caller's
    // reading loop at this line.
    name = fields[0];
  }
  std::string objectName = name;
  if (task.SrcDataProvider == "HTTP") {
    log::Logger.Debug("[task:%s] this is an url file list task", id);
    auto [u, perr] = http::Url::Parse(name);
    if (perr) {
      log::Logger.Warn("[task:%s] %s", id,
                       CutLinkQueries(strfmt::Sprintf("parse url fail, err:%s", perr)));
      // Marked and still queued, not dropped: updateDispatchCheckPoint counts the tasks it takes
      // off the buffer, so a dropped line would leave the totals one object short.
      t->ErrTask = true;
    } else {
      std::string path = http::PercentDecode(u.Path);
      if (task.KeepPath == 1) {
        t->SrcObjectURL = name;
        objectName = std::string(strings::TrimLeft(path, "/"));
      } else if (path.empty() || path.back() == '/') {
        log::Logger.Warn("[task:%s] %s", id, "wrong url path");
        t->ErrTask = true;
      } else {
        t->SrcObjectURL = name;
        // With no slash in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path
        // is the name.
        objectName = path.substr(path.rfind('/') + 1);
      }
    }
  } else if (task.SrcDataProvider == "VORDA") {
    // One request for each line, made while the task's buffer is locked.
    auto [link, lerr] = GetDlinkForVORDAObject(name, task, ListClient());
    if (lerr) {
      log::Logger.Warn("[task:%s] get dlink err for VORDA object:%s, err:%s", id, name, lerr);
      t->ErrTask = true;
    } else {
      t->SrcObjectURL = link;
    }
  }
  t->SrcObjectName = objectName;
  t->DstObjectName = objectName;
  t->SrcStorageClass = fields[1];
  t->EnableCRC64ECMAValidation = task.EnableCRC64ECMAValidation;
  t->EnableMD5Validation = task.EnableMD5Validation;
  // Must follow the default set above, which stays when the line names no destination.
  if (std::string dst = FindDstObjectNameForHttp(fields); !dst.empty()) t->DstObjectName = dst;
  t->GenTransferID();
  // Ownership moves to the buffer. On an error the caller stops before it advances its offset, so
  // a later pass reads this line again.
  return task.TaskBuffer.Add(std::move(t));
}

Error AgentGenerator::processTAVORIXObjectTransfer(const std::vector<std::string>& fields,
                                                   int64_t offset, MigrationTaskInfo& task,
                                                   const std::string& address,
                                                   const std::string& backup) {
  const std::string& id = task.TaskID;
  log::Logger.Debug("[task:%s] generate tavorix task!!!", id);
  auto t = baseTask(task, offset);
  std::string url = fields[0];
  if (url.size() >= 9 && strings::HasPrefix(url, "http://ip")) {
    url = "http://" + address + url.substr(9);
  } else {
    log::Logger.Warn("[task:%s] URL doesn't start with 'http://ip', original URL kept: %s", id,
                     CutLinkQueries(url));
  }
  auto [dst, uerr] = QueryUnescape(fields[2]);
  if (uerr) {
    log::Logger.Warn("[task:%s] Unescape srcObjectName err:%s", id, uerr);
    dst.clear();
  }
  // The first address is already in the URL, so this field carries the backup one. With a
  // single-entry list both are the same.
  t->SrcEndpoint = backup;
  t->SrcObjectName = url;
  t->SrcObjectURL = url;
  // The line's own bucket replaces the one baseTask took from the migration task.
  t->DstBucketName = fields[1];
  t->DstObjectName = dst;
  t->ObjectSize = ParseListSize(fields[3]);
  t->ListObjectMD5 = fields[4];
  t->ListObjectCRC64 = fields[5];
  t->MTime = fields[6];
  t->EnableCRC64ECMAValidation = task.EnableCRC64ECMAValidation;
  t->EnableMD5Validation = task.EnableMD5Validation;
  t->GenTransferID();
  // Logged before Add, since t is empty once it has been moved.
  log::Logger.Debug("[task:%s] %+v", id, CutLinkQueries(t->Fields()));
  return task.TaskBuffer.Add(std::move(t));
}

Error AgentGenerator::processTAVORIXHDFSObjectTransfer(const std::vector<std::string>& fields,
                                                       int64_t offset, MigrationTaskInfo& task,
                                                       const std::string& address) {
  const std::string& id = task.TaskID;
  log::Logger.Debug("[task:%s] generate tavorix HDFS task!!!", id);
  auto t = baseTask(task, offset);
  // Both names are decoded as paths, so a plus sign in a file name survives: "a+b%20c" gives "a+b
  // c".
  auto [src, serr] = PathUnescape(fields[0]);
  if (serr) {
    log::Logger.Warn("[task:%s] Unescape srcObjectName err:%s", id, serr);
    src.clear();
  }
  auto [dst, derr] = PathUnescape(fields[2]);
  if (derr) {
    log::Logger.Warn("[task:%s] Unescape srcObjectName err:%s", id, derr);
    dst = fields[2];
  }
  // The address is used as the list gives it, with no scheme added.
  t->SrcEndpoint = address.empty() ? task.SrcEndpoint : address;
  t->SrcObjectName = src;
  t->DstBucketName = fields[1];
  t->DstObjectName = dst;
  t->ObjectSize = ParseListSize(fields[3]);
  t->MTime = fields[4];
  t->GenTransferID();
  log::Logger.Debug("[task:%s] %+v", id, CutLinkQueries(t->Fields()));
  return task.TaskBuffer.Add(std::move(t));
}

}  // namespace tarnwell::agent
