/*
 * Converts the records exchanged with the control server to and from JSON, and renders some of
 * them as text for logs. Each record has a fields() overload that pairs wire keys with members,
 * and ControlStyle hands these lists to the JSON codec together with the limits and error texts
 * for this server. Requests leave through Marshal and marshal(), replies come in through
 * DecodeReply and decode(), and the String() methods either use logForm() or format chosen members
 * by hand. The key lists are the contract with the server, so changing a string there changes what
 * is sent or understood.
 */
#include "agent/control_records.h"

#include "base/json_codec.h"
#include "base/strfmt.h"
#include "http/secrets.h"

namespace tarnwell::agent {
namespace {

using jsoncodec::Kind;
using jsoncodec::Number;
using jsoncodec::Want;
using jsoncodec::Where;

// Each record lists its wire keys once; the writer, the reader and the log form walk that list.
// Marks: a byte field travels as Base64 (and is an encrypted key, so log forms hide it); an
// omit-empty field is left out of the JSON while empty; a secret is masked in log forms; a link
// loses its query (a signature) in log forms.

template <class F>
void fields(F& f, AgentInitializationConfig& r) {
  f("taskIdList", r.TaskIDList);
}

template <class F>
void fields(F& f, FailedTaskItem& r) {
  // Fields without a mark are written even when empty, so objectName, size, storageClass, result
  // and retCode appear in each item. An item with no ErrInfo has no "errInfo" key at all.
  f("objectName", r.ObjectName);
  f("size", r.Size);
  f("storageClass", r.StorageClass);
  f("errInfo", r.ErrInfo, jsoncodec::kOmitEmpty);
  f("objectCRC64", r.ObjectCRC64, jsoncodec::kOmitEmpty);
  f("rukObjectCRC64", r.RUKObjectCRC64, jsoncodec::kOmitEmpty);
  f("objectMD5", r.ObjectMD5, jsoncodec::kOmitEmpty);
  f("rukObjectMD5", r.RUKObjectMD5, jsoncodec::kOmitEmpty);
  f("dstBucket", r.DstBucket, jsoncodec::kOmitEmpty);
  f("dstObject", r.DstObject, jsoncodec::kOmitEmpty);
  f("mTime", r.MTime, jsoncodec::kOmitEmpty);
  f("result", r.Result);
  f("retCode", r.RetCode);
}

template <class F>
void fields(F& f, UpdateTaskReqItem& r) {
  // Nothing here is omitted while empty: a counter at zero and an empty failedTasks are still
  // written, so a report has the same keys each time.
  f("name", r.Name);
  f("taskId", r.TaskID);
  f("finishedCount", r.FinishedCount);
  f("failedCount", r.FailedCount);
  f("totalBytes", r.TotalBytes);
  f("totalFinishedBytes", r.TotalFinishedBytes);
  f("realFinishedBytes", r.RealFinishedBytes);
  f("totalValidationFinishedCount", r.TotalValidationFinishedCount);
  f("totalValidationFinishedBytes", r.TotalValidationFinishedBytes);
  f("totalValidationFailedCount", r.TotalValidationFailedCount);
  f("offset", r.Offset);
  f("sliceDispatchDone", r.SliceDispatchDone);
  f("dispatchDone", r.DispatchDone);
  f("needUpdateListUrl", r.NeedUpdateListURL);
  f("failedTasks", r.FailedTasks);
}

template <class F>
void fields(F& f, AgentUpdateReqConfig& r) {
  f("taskUpdateInfo", r.TaskUpdateInfo);
  // The mark affects log text only. Marshal writes the real token, while String() shows it masked.
  f("agentToken", r.AgentToken, jsoncodec::kSecret);
}

template <class F>
void fields(F& f, AgentFileSystemNotify& r) {
  f("sliceIndexNum", r.SliceIndexNum);
  f("totalCount", r.TotalCount);
  f("totalBytes", r.TotalBytes);
  f("fsListDone", r.FsListDone);
  f("taskId", r.TaskID);
  f("dstBucket", r.DstBucket);
}

template <class F>
void fields(F& f, AgentQuitReqConfig& r) {
  f("agentToken", r.AgentToken, jsoncodec::kSecret);
}

template <class F>
void fields(F& f, AgentGetUploadSTSReq& r) {
  f("expirationTime", r.ExpirationTime);
  f("taskId", r.TaskID);
  f("region", r.Region);
}

template <class F>
void fields(F& f, TaskInfoItem& r) {
  // Most keys begin in lower case, but the four encrypted keys begin with a capital. Reading
  // accepts either case; the log form writes them as spelled here.
  f("name", r.Name);
  f("taskId", r.TaskID);
  f("runningStatus", r.RunningStatus);
  f("migrationDone", r.MigrationDone);
  f("strategy", r.Strategy);
  f("SrcAkEncrypt", r.SrcAkEncrypt, jsoncodec::kBytes);
  f("SrcSkEncrypt", r.SrcSkEncrypt, jsoncodec::kBytes);
  f("srcProvider", r.SrcProvider);
  f("srcBucket", r.SrcBucket);
  f("srcPrefix", r.SrcPrefix);
  // Neither this endpoint nor dstEndpoint has a mark, so the codec shows both in full;
  // TaskInfoItem::String() masks them before it makes the log form.
  f("srcEndpoint", r.SrcEndpoint);
  f("srcRegion", r.SrcRegion);
  // The wire key and the member differ in name here, and the string is what has to match the
  // server.
  f("urlList", r.SrcObjectURL, jsoncodec::kLink);
  f("DstAkEncrypt", r.DstAkEncrypt, jsoncodec::kBytes);
  f("DstSkEncrypt", r.DstSkEncrypt, jsoncodec::kBytes);
  f("dstSessionToken", r.DstSessionToken, jsoncodec::kSecret);
  f("dstBucket", r.DstBucket);
  f("dstPrefix", r.DstPrefix);
  f("dstEndpoint", r.DstEndpoint);
  f("dstDataProvider", r.DstDataProvider);
  f("dstRegion", r.DstRegion);
  f("dstAcl", r.DstACL);
  f("dstStorageClass", r.DstStorageClass);
  f("dstBucketStorageClass", r.DstBucketStorageClass);
  f("totalCount", r.TotalCount);
  f("totalBytes", r.TotalBytes);
  f("totalFinishedBytes", r.TotalFinishedBytes);
  f("realFinishedBytes", r.RealFinishedBytes);
  f("finishedCount", r.FinishedCount);
  f("failedCount", r.FailedCount);
  f("totalValidationFinishedCount", r.TotalValidationFinishedCount);
  f("totalValidationFinishedBytes", r.TotalValidationFinishedBytes);
  f("totalValidationFailedCount", r.TotalValidationFailedCount);
  f("listFileSliceUrl", r.ListFileSliceURL, jsoncodec::kLink);
  f("listFileSliceName", r.ListFileSliceName);
  f("listFileSliceIndex", r.ListFileSliceIndex);
  f("offset", r.Offset);
  f("dispatchDone", r.DispatchDone);
  f("dailyStartTime", r.DailyStartTime);
  f("dailyEndTime", r.DailyEndTime);
  f("keepPath", r.KeepPath);
  f("fileSystemListDone", r.FileSystemListDone);
  f("srcObjectStartTime", r.SrcObjectStartTime);
  f("srcObjectEndTime", r.SrcObjectEndTime);
  f("notIncludeConfig", r.NotIncludeConfig);
  f("enableCRC64ECMAValidation", r.EnableCRC64ECMAValidation);
  f("enableMD5Validation", r.EnableMD5Validation);
}

template <class F>
void fields(F& f, AgentInitResBody& r) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("result", r.Result);
  f("totalCount", r.TotalCount);
  f("agentToken", r.AgentToken, jsoncodec::kSecret);
}

template <class F>
void fields(F& f, AgentListTaskResBody& r) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("result", r.Result);
  f("totalCount", r.TotalCount);
}

template <class F>
void fields(F& f, UpdateResItem& r) {
  f("name", r.Name);
  f("taskId", r.TaskID);
  f("dispatchDone", r.DispatchDone);
  f("nextSliceFileName", r.NextSliceFileName);
  f("nextSliceFileUrl", r.NextSliceFileURL, jsoncodec::kLink);
  f("nextUrlValid", r.NextURLValid);
  // A status of this item's own, apart from the one in AgentUpdateResBody, so a good status on the
  // reply as a whole does not settle this one.
  f("statusCode", r.StatusCode);
}

template <class F>
void fields(F& f, AgentUpdateResBody& r) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("result", r.Result);
  f("totalCount", r.TotalCount);
}

template <class F>
void fields(F& f, FileSystemFetchStatus& r) {
  f("fileName", r.FileName);
  f("fileUrl", r.FileURL, jsoncodec::kLink);
  f("fetchDone", r.FetchDone);
}

template <class F>
void fields(F& f, AgentFileSystemNotifyResBody& r) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  f("allFetchDone", r.AllFetchDone);
  f("fetchStatus", r.FetchStatus);
}

template <class F>
void fields(F& f, AgentGetUploadSTSRes& r) {
  f("message", r.Message);
  f("statusCode", r.StatusCode);
  // Marked as secrets and not as bytes, so the reader leaves these texts as received and undoes no
  // Base64, unlike SrcAkEncrypt and its like in TaskInfoItem. Whoever uses them has to decode them
  // first if they are encoded.
  f("encryptedAk", r.EncryptedAk, jsoncodec::kSecret);
  f("encryptedSk", r.EncryptedSk, jsoncodec::kSecret);
  f("sessionToken", r.SessionToken, jsoncodec::kSecret);
  f("bucketName", r.BucketName);
  f("endpoint", r.Endpoint);
}

// The control server's form: keys in any case, texts as they are, and error texts naming the
// field by its path ("result[0].taskId") and the kinds on both sides.
struct ControlStyle : jsoncodec::DefaultStyle {
  // For example, "taskid" and "TaskId" both fill the field listed as "taskId".
  static constexpr bool kFoldKeys = true;
  static constexpr bool kNullListClears = true;
  static constexpr bool kBase64SkipsLineBreaks = true;

  // No list has a count of its own: an account's tasks are as many as it has. The memory bound
  // follows the reply's bytes, and lists are counted before they are read, so a list costs its
  // items at their size and no more (see kReplyRecordBytesPerByte).
  static constexpr size_t kMaxRecordBytes = kMinReplyRecordBytes;
  // The limit is the larger of this ratio times the length of the text and the fixed floor above.
  // With a ratio of 10 and a floor of 1,000, say, a reply of 50 bytes could take 1,000 bytes of
  // records and one of 200 bytes could take 2,000.
  static constexpr size_t kRecordBytesPerTextByte = kReplyRecordBytesPerByte;
  static constexpr bool kCountItemsFirst = true;
  static Error TooLarge(const Where& at, size_t bytes) {
    // The outermost record has no path to quote, so words stand in for it; Fail does the same.
    return errors::Errorf(
        "json: reply decodes into more than %d bytes of records at %q (%d bytes for each byte of "
        "the reply, at least %d): no reply of the control server's takes that much, check that "
        "Server.Host names the control server",
        bytes, at.Top() ? std::string("the reply record") : at.Path(), kReplyRecordBytesPerByte,
        kMinReplyRecordBytes);
  }

  // The trailing decltype makes this member usable only for types that have a fields() overload;
  // for others it drops out of overload resolution instead of failing to compile. The overloads
  // are in an unnamed namespace, which argument-dependent lookup does not search, so one for a new
  // record has to be declared above this struct.
  template <class V, class R>
  static auto Fields(V& v, R& r) -> decltype(fields(v, r)) {
    return fields(v, r);
  }

  static Error Fail(const Where& at, Want want, Kind got, const Number* n, const Error* cause) {
    // A wanted record is handled first, as it may be the outermost one and then has no path. Next
    // comes a failure with a cause of its own, which is quoted; what remains is a plain mismatch
    // of kinds. A text found where the list "result" belongs ends in: into field "result" of type
    // list.
    if (want == Want::kRecord) {
      return errors::Errorf("json: cannot decode %s into %s", jsoncodec::KindName(got, n),
                            at.Top() ? std::string("the reply record") : at.Path());
    }
    if (cause != nullptr) return errors::Errorf("json: field %q: %v", at.Path(), *cause);
    // Starting from "string" covers kString, whose case only breaks. kRecord has returned above
    // and is listed to keep the switch complete; without a default, compilers can warn when a new
    // Want value is not handled.
    const char* type = "string";
    switch (want) {
      case Want::kBool: type = "bool"; break;
      case Want::kInt32: type = "int32"; break;
      case Want::kInt64: type = "int64"; break;
      case Want::kBytes: type = "bytes"; break;
      case Want::kList: type = "list"; break;
      case Want::kDouble: type = "float64"; break;
      case Want::kMap: type = "map"; break;
      case Want::kString:
      case Want::kRecord: break;
    }
    return errors::Errorf("json: cannot decode %s into field %q of type %s",
                          jsoncodec::KindName(got, n), at.Path(), type);
  }
};

// Text that is not valid UTF-8 is written with each bad sequence replaced, so one odd object
// name cannot hold back a whole report.
template <class R>
Result<std::string> marshal(const R& r) {
  std::string out;
  // On failure the text written so far is dropped and an empty string goes back with the error, so
  // half a JSON document cannot be sent by mistake.
  if (Error err = jsoncodec::Encode<ControlStyle>(out, r)) {
    return {"", errors::Errorf("json encoding failed: %v", err)};
  }
  return {std::move(out), {}};
}

template <class R>
std::string logForm(const R& r) {
  // The `true` passed to Encode asks for the log form, in which the marks of fields() take effect.
  // An encoding error is ignored, and the caller gets whatever was written up to that point.
  std::string out;
  (void)jsoncodec::Encode<ControlStyle>(out, r, true);
  return out;
}

// The first JSON value of the text; what follows it is not looked at.
template <class R>
Error decode(std::string_view text, R* r, size_t* charged) {
  jsoncodec::Reader reader(text);
  Error err = jsoncodec::Decode<ControlStyle>(reader, *r);
  // Set on failure as well, so a caller can see how much a refused reply had used; null means the
  // figure is not wanted. After an error *r may hold some of the fields.
  if (charged != nullptr) *charged = reader.PeakCharged();
  return err;
}

}  // namespace

// The template stays private to this source, so each request record gets an overload of its own. A
// new request needs one here and a fields() list above.
Result<std::string> Marshal(const AgentInitializationConfig& r) { return marshal(r); }
Result<std::string> Marshal(const AgentUpdateReqConfig& r) { return marshal(r); }
Result<std::string> Marshal(const AgentFileSystemNotify& r) { return marshal(r); }
Result<std::string> Marshal(const AgentQuitReqConfig& r) { return marshal(r); }
Result<std::string> Marshal(const AgentGetUploadSTSReq& r) { return marshal(r); }

std::string AgentUpdateReqConfig::String() const { return logForm(*this); }
std::string TaskInfoItem::String() const {
  // An endpoint may carry a token in its query (a WebHDFS delegation token) or a password.
  TaskInfoItem shown = *this;
  // Only the copy is changed, so the task keeps its usable endpoints. Calling logForm on a task
  // directly would skip this step and show them whole.
  shown.SrcEndpoint = http::MaskUrl(SrcEndpoint);
  shown.DstEndpoint = http::MaskUrl(DstEndpoint);
  return logForm(shown);
}
std::string AgentGetUploadSTSRes::String() const {
  // The two encrypted keys and the session token are left out altogether, not masked. A field
  // added to the record does not appear here by itself.
  return strfmt::Sprintf("statusCode: %d, message: %s, bucketName: %s, endpoint: %s", StatusCode,
                         Message, BucketName, Endpoint);
}
std::string AgentFileSystemNotify::String() const {
  // Formatted by hand and not from the fields() list, so a new member has to be added in both
  // places to show up in logs.
  return strfmt::Sprintf(
      "agent.AgentFileSystemNotify{SliceIndexNum:%d, TotalCount:%d, TotalBytes:%d, "
      "FsListDone:%d, TaskID:%q, DstBucket:%q}",
      SliceIndexNum, TotalCount, TotalBytes, FsListDone, TaskID, DstBucket);
}

// The overloads differ only in the record type, which lets AgentClient::call decode any of its
// replies with the same expression.
Error DecodeReply(std::string_view text, AgentInitResBody* r, size_t* charged) {
  return decode(text, r, charged);
}
Error DecodeReply(std::string_view text, AgentListTaskResBody* r, size_t* charged) {
  return decode(text, r, charged);
}
Error DecodeReply(std::string_view text, AgentUpdateResBody* r, size_t* charged) {
  return decode(text, r, charged);
}
Error DecodeReply(std::string_view text, AgentFileSystemNotifyResBody* r, size_t* charged) {
  return decode(text, r, charged);
}
Error DecodeReply(std::string_view text, AgentGetUploadSTSRes* r, size_t* charged) {
  // A refusal by the service still decodes without an error here; its statusCode is tested in
  // AgentClient::agentGetUploadSTS.
  return decode(text, r, charged);
}

}  // namespace tarnwell::agent
