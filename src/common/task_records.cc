/*
 * Turns the task service's records into JSON text and back, finds texts that JSON cannot carry,
 * and formats records for log lines. AppendJson and DecodeJson pass through append and decode to
 * the codec, which reaches a record's field list through TaskStyle and calls its visitor with each
 * key and member. ToJson and FromJson take the same route by way of text, so both forms accept and
 * refuse the same input. The log forms are written out by hand and do not follow the field lists.
 * No state is kept between calls.
 */
#include "common/task_records.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/json_codec.h"
#include "base/strfmt.h"
#include "base/utf8.h"
#include "http/secrets.h"

namespace tarnwell::common {

using jsoncodec::Kind;
using jsoncodec::Number;
using jsoncodec::Want;
using jsoncodec::Where;

namespace {

// Each record lists its fields once, in wire order; the codec's writer and reader and the UTF-8
// check walk the list.

template <class V>
void fields(V& v, TaskInfo& t) {
  // The record is taken by non-const reference because the reader stores through it; the writer
  // and the UTF-8 check only read. A member without a line here does not travel, and nothing
  // reports it, although the defaulted operator== still compares it.
  v("Type", t.Type);
  v("SrcType", t.SrcType);
  v("DstType", t.DstType);
  v("SrcAk", t.SrcAk);
  v("SrcSk", t.SrcSk);
  v("SrcStsToken", t.SrcStsToken);
  // Bytes is only another name for std::string, so the type cannot tell raw bytes from text. The
  // mark does: without it the UTF-8 check would refuse encrypted keys as bad text.
  v("SrcAkEncrypt", t.SrcAkEncrypt, jsoncodec::kBytes);
  v("SrcSkEncrypt", t.SrcSkEncrypt, jsoncodec::kBytes);
  v("SrcStsTokenEncrypt", t.SrcStsTokenEncrypt, jsoncodec::kBytes);
  v("SrcEndpoint", t.SrcEndpoint);
  v("SrcBucketName", t.SrcBucketName);
  v("SrcObjectName", t.SrcObjectName);
  v("SrcRegion", t.SrcRegion);
  v("SrcStorageClass", t.SrcStorageClass);
  v("SrcPrefix", t.SrcPrefix);
  v("DstAk", t.DstAk);
  v("DstSk", t.DstSk);
  v("DstAkEncrypt", t.DstAkEncrypt, jsoncodec::kBytes);
  v("DstSkEncrypt", t.DstSkEncrypt, jsoncodec::kBytes);
  v("DstSessionToken", t.DstSessionToken);
  v("DstEndpoint", t.DstEndpoint);
  v("DstBucketName", t.DstBucketName);
  v("DstObjectName", t.DstObjectName);
  v("DstRegion", t.DstRegion);
  v("DstPrefix", t.DstPrefix);
  v("DstStorageClass", t.DstStorageClass);
  v("DstBucketStorageClass", t.DstBucketStorageClass);
  v("DstACL", t.DstACL);
  v("EncryptionType", t.EncryptionType);
  v("MigTaskInfoID", t.MigTaskInfoID);
  v("TaskID", t.TaskID);
  v("UserID", t.UserID);
  v("Strategy", t.Strategy);
  v("RequestID", t.RequestID);
  v("ObjectSize", t.ObjectSize);
  v("RUKObjectSize", t.RUKObjectSize);
  v("ObjectCRC64", t.ObjectCRC64);
  v("ListObjectCRC64", t.ListObjectCRC64);
  v("RUKObjectCRC64", t.RUKObjectCRC64);
  v("ObjectMD5", t.ObjectMD5);
  v("ListObjectMD5", t.ListObjectMD5);
  v("RUKObjectMD5", t.RUKObjectMD5);
  v("MTime", t.MTime);
  v("SrcObjectURL", t.SrcObjectURL);
  v("ErrTask", t.ErrTask);
  v("EnableCRC64ECMAValidation", t.EnableCRC64ECMAValidation);
  v("EnableMD5Validation", t.EnableMD5Validation);
  v("LeaseToken", t.LeaseToken);
  v("TaskExpiretime", t.TaskExpiretime);
  v("TaskExpireGraceTime", t.TaskExpireGraceTime);
}

template <class V>
void fields(V& v, GetTaskRequest& t) {
  v("TaskNum", t.TaskNum);
  v("SecurityToken", t.SecurityToken);
  v("ClientIP", t.ClientIP);
}

template <class V>
void fields(V& v, CompleteTaskRequest& t) {
  v("TaskType", t.TaskType);
  v("TaskID", t.TaskID);
  v("RetCode", t.RetCode);
  v("ErrInfo", t.ErrInfo);
  v("ClientIP", t.ClientIP);
  v("ObjectSize", t.ObjectSize);
  v("IsSkipped", t.IsSkipped);
  v("ObjectCRC64", t.ObjectCRC64);
  v("RUKObjectCRC64", t.RUKObjectCRC64);
  v("ObjectMD5", t.ObjectMD5);
  v("RUKObjectMD5", t.RUKObjectMD5);
  // Workers that do not send these last two keys still decode: NotWritten stays 0 and LeaseToken
  // empty, and both values have a meaning of their own.
  v("NotWritten", t.NotWritten);
  v("LeaseToken", t.LeaseToken);
}

template <class V>
void fields(V& v, CompleteTaskResponse& t) {
  v("Code", t.Code);
  v("ErrMsg", t.ErrMsg);
}

template <class V>
void fields(V& v, RenewTaskResponse& t) {
  v("Code", t.Code);
  v("ErrMsg", t.ErrMsg);
}

template <class V>
void fields(V& v, GetTaskResponse& t) {
  v("Tasks", t.Tasks);
  v("Code", t.Code);
}

template <class V>
void fields(V& v, RenewTaskRequest& t) {
  v("TaskType", t.TaskType);
  v("TaskID", t.TaskID);
  v("LeaseToken", t.LeaseToken);
}

// The task service's form: keys exactly as the field names, texts as they are (the agent gives
// up a task whose texts are not UTF-8 before it gets here), and the error texts the document
// gives: "field <name>: want ...", with "Tasks[<i>]: " before a task's own.
struct TaskStyle : jsoncodec::DefaultStyle {
  static constexpr bool kNullItemIsEmpty = false;
  static constexpr bool kNullTopIsEmpty = false;
  static constexpr bool kNullListClears = true;

  // The overloads live in the unnamed namespace, which argument-dependent lookup does not search,
  // so the list of a new record must stand above this struct to be found. The trailing return type
  // makes this template drop out for a type that has no list.
  template <class V, class R>
  static auto Fields(V& v, R& r) -> decltype(fields(v, r)) {
    return fields(v, r);
  }

  // Walks to the root first, so that outer items are printed before inner ones. An item's own node
  // holds only its index; the list's name is in its parent. For ObjectSize in the third task the
  // chain is ObjectSize, item 2, Tasks, root, which gives "Tasks[2]: ".
  static void items(const Where* w, std::string& out) {
    if (w == nullptr || w->parent == nullptr) return;
    items(w->parent, out);
    if (w->index != Where::npos) out += strfmt::Sprintf("%s[%d]: ", w->parent->key, w->index);
  }

  static Error Fail(const Where& at, Want want, Kind, const Number*, const Error* cause) {
    std::string text;
    items(&at, text);
    // The root and list items have no key to name, so they get this text, such as "Tasks[2]:
    // record: want a JSON object". A record under a key falls through to the switch and reads "an
    // object".
    if (want == Want::kRecord && (at.Top() || at.index != Where::npos)) {
      return errors::New(text + "record: want a JSON object");
    }
    const char* what = "a string";
    switch (want) {
      case Want::kBool: what = "a boolean"; break;
      case Want::kInt32:
      case Want::kInt64: what = "an integer in range"; break;
      // A cause means that the value was a string whose decoding failed; without one it was not a
      // string at all.
      case Want::kBytes: what = cause != nullptr ? "Base64" : "a string"; break;
      case Want::kList: what = "an array"; break;
      case Want::kRecord:
      case Want::kMap: what = "an object"; break;
      case Want::kDouble: what = "a number"; break;
      case Want::kString: break;
    }
    return errors::New(strfmt::Sprintf("%sfield %s: want %s", text, at.key, what));
  }
};

// A visitor for the field lists that keeps the key of the first bad text in wire order. With a
// stray 0xFF byte in both SrcObjectName and DstObjectName it holds "SrcObjectName"; the same byte
// in SrcSkEncrypt is passed over for its mark.
struct Utf8Checker {
  const char* bad = nullptr;
  template <class F>
  void operator()(const char* key, const F& f, unsigned marks = 0) {
    if constexpr (std::is_same_v<F, std::string>) {
      if (bad == nullptr && (marks & jsoncodec::kBytes) == 0 && !utf8::Valid(f)) bad = key;
    }
  }
};

// Adds to out without clearing it. Bad text is known only once the whole record is written, so on
// an error out has already grown and the caller must drop what was added.
template <class T>
Error append(std::string& out, const T& v) {
  jsoncodec::Writer w(out, TaskStyle::kEscape);
  (void)jsoncodec::Encode<TaskStyle>(w, v);  // no number that could fail
  if (w.BadText()) return errors::New("a text is not valid UTF-8");
  return {};
}

template <class T>
Error decode(std::string_view text, T& v) {
  return jsoncodec::Decode<TaskStyle>(text, v);
}

// The tree forms go through the text: they serve tests and tools, not the call path.
template <class T>
void toTree(const T& v, nlohmann::json& j) {
  // The result can be ignored because bad text is written with replacement characters, so the
  // output still parses.
  std::string text;
  (void)append(text, v);
  j = nlohmann::json::parse(text);
}

template <class T>
Error fromTree(const nlohmann::json& j, T& v) {
  // Compact output with non-ASCII left as it is. The replace handler matters: by default dump
  // throws on a string that is not valid UTF-8.
  return decode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), v);
}

}  // namespace

// Reuses the name of the header's macro, which is undefined there, and defines four functions
// where that one declares two. GetTaskResponse is left out because its decoders must first empty
// the list.
#define TW_RECORD_CODING(Type)                                                   \
  Error AppendJson(std::string& out, const Type& v) { return append(out, v); }   \
  Error DecodeJson(std::string_view text, Type& v) { return decode(text, v); }   \
  void ToJson(const Type& v, nlohmann::json& j) { toTree(v, j); }                \
  Error FromJson(const nlohmann::json& j, Type& v) { return fromTree(j, v); }

TW_RECORD_CODING(TaskInfo)
TW_RECORD_CODING(GetTaskRequest)
TW_RECORD_CODING(CompleteTaskRequest)
TW_RECORD_CODING(CompleteTaskResponse)
TW_RECORD_CODING(RenewTaskRequest)
TW_RECORD_CODING(RenewTaskResponse)
#undef TW_RECORD_CODING

Error AppendJson(std::string& out, const GetTaskResponse& v) { return append(out, v); }
Error DecodeJson(std::string_view text, GetTaskResponse& v) {
  // Without this, a response object used again would keep the tasks of the call before. They are
  // gone even when decoding then fails.
  v.Tasks.clear();  // an absent list is an empty one
  return decode(text, v);
}
void ToJson(const GetTaskResponse& v, nlohmann::json& j) { toTree(v, j); }
Error FromJson(const nlohmann::json& j, GetTaskResponse& v) {
  v.Tasks.clear();
  return fromTree(j, v);
}

std::string InvalidTextField(const TaskInfo& t) {
  Utf8Checker c;
  // The cast is harmless because Utf8Checker takes its fields by const reference and changes
  // nothing.
  fields(c, const_cast<TaskInfo&>(t));
  return c.bad == nullptr ? "" : c.bad;
}

std::string TaskInfo::Fields() const {
  // Verbs and arguments are matched by position alone, so a new field needs its verb and its
  // argument at the same place in both lists.
  return strfmt::Sprintf(
      "{Type:%d SrcType:%d DstType:%d SrcEndpoint:%s SrcBucketName:%s SrcObjectName:%s "
      "SrcRegion:%s SrcStorageClass:%s SrcPrefix:%s DstEndpoint:%s DstBucketName:%s "
      "DstObjectName:%s DstRegion:%s DstPrefix:%s DstStorageClass:%s DstBucketStorageClass:%s "
      "DstACL:%s EncryptionType:%d MigTaskInfoID:%s TaskID:%s UserID:%s Strategy:%d "
      "RequestID:%s ObjectSize:%d RUKObjectSize:%d ObjectCRC64:%s ListObjectCRC64:%s "
      "RUKObjectCRC64:%s ObjectMD5:%s ListObjectMD5:%s RUKObjectMD5:%s MTime:%s "
      "SrcObjectURL:%s ErrTask:%t EnableCRC64ECMAValidation:%t EnableMD5Validation:%t "
      "LeaseToken:%s TaskExpiretime:%d TaskExpireGraceTime:%d}",
      // The object URL may be a bearer link and an endpoint may carry a token: never whole.
      Type, SrcType, DstType, http::MaskUrl(SrcEndpoint), SrcBucketName, SrcObjectName, SrcRegion,
      SrcStorageClass, SrcPrefix, http::MaskUrl(DstEndpoint), DstBucketName, DstObjectName,
      DstRegion, DstPrefix, DstStorageClass, DstBucketStorageClass, DstACL, EncryptionType,
      MigTaskInfoID, TaskID, UserID, Strategy, RequestID, ObjectSize, RUKObjectSize, ObjectCRC64,
      ListObjectCRC64, RUKObjectCRC64, ObjectMD5, ListObjectMD5, RUKObjectMD5, MTime,
      http::CutQuery(SrcObjectURL), ErrTask, EnableCRC64ECMAValidation, EnableMD5Validation,
      LeaseToken, TaskExpiretime, TaskExpireGraceTime);
}

std::string GetTaskRequest::Fields() const {
  return strfmt::Sprintf("{TaskNum:%d ClientIP:%s}", TaskNum, ClientIP);
}

std::string CompleteTaskRequest::Fields() const {
  // NotWritten qualifies RetCode 22 and 23 only, so read the two together in a log line.
  return strfmt::Sprintf(
      "{TaskType:%d TaskID:%s RetCode:%d ErrInfo:%s ClientIP:%s ObjectSize:%d IsSkipped:%d "
      "ObjectCRC64:%s RUKObjectCRC64:%s ObjectMD5:%s RUKObjectMD5:%s NotWritten:%d "
      "LeaseToken:%s}",
      TaskType, TaskID, RetCode, ErrInfo, ClientIP, ObjectSize, IsSkipped, ObjectCRC64,
      RUKObjectCRC64, ObjectMD5, RUKObjectMD5, NotWritten, LeaseToken);
}

}  // namespace tarnwell::common
