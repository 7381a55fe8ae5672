// What the tests of the object-store sources share: a loopback ServiceEmulator (signature check
// off, routes answering "Range") to which every host name is dialled, so virtual-host requests
// arrive as they would at the vendor; an object served as a vendor serves it; an object with
// versions that honours or ignores "If-Match" and can be replaced between two reads; XML replies;
// the restore header texts. The fixture puts back the worker globals it changes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/io.h"
#include "common/code_tables.h"
#include "emulators/service_emulator.h"
#include "http/dial.h"
#include "mig_worker/configure.h"
#include "mig_worker/contracts.h"
#include "mig_worker/sources/vendor_source.h"
#include "mig_worker/static_var.h"
#include "mig_worker/task.h"
#include "vendor_clients/common/request.h"

namespace tarnwell::mig_worker::testing {

inline std::string HttpDateIn(int64_t seconds) {
  return vendor_clients::common::FormatHTTPDate(nowUnixSeconds() + seconds);
}
// The restore header of a finished restore whose copy expires inSeconds from now.
inline std::string Restored(int64_t inSeconds) {
  return "ongoing-request=\"false\", expiry-date=\"" + HttpDateIn(inSeconds) + "\"";
}
inline const std::string kRunning = "ongoing-request=\"true\"";

inline emulators::Reply XmlReply(int status, std::string body) {
  return emulators::Reply::Body(status, "application/xml", std::move(body));
}
inline emulators::Reply XmlError(int status, const std::string& code) {
  return XmlReply(status, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + code +
                              " message</Message><RequestId>req-1</RequestId></Error>");
}

// One object as a vendor serves it: HEAD with its headers, GET whole (200) or ranged (206 with
// Content-Range; 416 for a range that starts past the end), each reply with the extra headers.
inline emulators::Reply ServeObject(const emulators::ServedRequest& r, const std::string& content,
                                    const emulators::HeaderList& extra) {
  emulators::Reply rep;
  rep.headers = extra;
  rep.content_type = "application/octet-stream";
  if (r.method == "HEAD") {
    rep.stream_length = static_cast<int64_t>(content.size());
    rep.stream = [](int64_t, int64_t, std::string*) { return true; };
    return rep;
  }
  std::smatch m;
  static const std::regex kRange("bytes=(\\d+)-(\\d+)");
  const std::string range = r.Header("Range");
  if (!range.empty() && std::regex_match(range, m, kRange)) {
    int64_t a = std::stoll(m[1]), b = std::stoll(m[2]);
    if (a >= static_cast<int64_t>(content.size())) {
      rep.status = 416;
      rep.content_type = "application/xml";
      rep.body = "<Error><Code>InvalidRange</Code><Message>no</Message></Error>";
      return rep;
    }
    b = std::min<int64_t>(b, static_cast<int64_t>(content.size()) - 1);
    rep.status = 206;
    rep.headers.push_back({"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) +
                                                "/" + std::to_string(content.size())});
    rep.body = content.substr(a, b - a + 1);
    return rep;
  }
  rep.body = content;
  return rep;
}

// How a vendor store names what a read pinned to a version meets.
struct StoreStyle {
  // The reply header naming the object's version ("x-amz-version-id"); empty: the store keeps
  // no versions.
  std::string versionHeader;
  bool etag = true;               // its replies carry the object's ETag
  bool jsonErrors = false;        // its error documents are JSON (TOS), else XML
  emulators::HeaderList headers;  // every object reply's headers besides (a storage class)
};

// One object of a vendor store, for the reads pinned to the version a lookup saw. HEAD and GET
// (whole or ranged, as ServeObject) name the current version's ETag, Last-Modified and, when the
// store keeps versions, its version id; a GET with "versionId" reads that version ("NoSuchVersion"
// for one not kept); "If-Match" is honoured against the version read (412 "PreconditionFailed"
// in the store's error form) or ignored, as the test sets. Replace puts a new version (new bytes,
// a new ETag and a Last-Modified one second later) between two reads; a store that keeps no
// versions forgets the old one. ServeKodoStat answers the Kodo stat call for it. Safe from any
// thread: the emulator's threads serve it while the test replaces it.
class VersionedObject {
 public:
  // Routes the paths "/<key>" and "/src-bucket/<key>" of emu (key: letters and digits).
  VersionedObject(emulators::ServiceEmulator& emu, const std::string& key, StoreStyle style,
                  std::string content, bool keepVersions)
      : style_(std::move(style)), keepVersions_(keepVersions) {
    put(std::move(content), true);
    emu.Route("*", "^/(src-bucket/)?" + key + "$",
              [this](const emulators::ServedRequest& r) { return serve(r); });
  }
  // validators false: the new version's replies carry neither ETag nor Last-Modified.
  void Replace(std::string content, bool validators = true) { put(std::move(content), validators); }
  void HonourConditions(bool on) {
    std::lock_guard lk(mu_);
    honour_ = on;
  }
  std::string ETag() const {
    std::lock_guard lk(mu_);
    return versions_.back().etag;
  }
  // Empty when the store keeps no versions.
  std::string VersionId() const {
    std::lock_guard lk(mu_);
    return keepVersions_ ? versions_.back().id : std::string();
  }
  // Kodo's stat: the current version's size and hash (its ETag without the quotes), type 0.
  void ServeKodoStat(emulators::ServiceEmulator& emu) {
    emu.Route("GET", "^/stat/.*$", [this](const emulators::ServedRequest&) {
      std::lock_guard lk(mu_);
      const Version& v = versions_.back();
      return emulators::Reply::Ok(R"({"fsize":)" + std::to_string(v.content.size()) +
                                  R"(,"hash":")" + v.etag.substr(1, v.etag.size() - 2) +
                                  R"(","mimeType":"application/octet-stream","type":0})");
    });
  }

 private:
  struct Version {
    std::string content, etag, lastModified, id;
    bool validators = true;
  };
  void put(std::string content, bool validators) {
    std::lock_guard lk(mu_);
    const int n = static_cast<int>(versions_.size()) + 1;
    Version v;
    v.etag = "\"v" + std::to_string(n) + "-" + std::to_string(content.size()) + "\"";
    v.lastModified = vendor_clients::common::FormatHTTPDate(int64_t{1714979289} + n);
    v.id = "ver-" + std::to_string(n);
    v.content = std::move(content);
    v.validators = validators;
    if (!keepVersions_) versions_.clear();
    versions_.push_back(std::move(v));
  }
  emulators::Reply error(int status, const std::string& code, const std::string& message) const {
    emulators::Reply r;
    r.status = status;
    if (style_.jsonErrors) {
      r.content_type = "application/json";
      r.body = R"({"Code":")" + code + R"(","Message":")" + message + R"(","RequestId":"req-1"})";
    } else {
      r.content_type = "application/xml";
      r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
               "</Code><Message>" + message + "</Message><RequestId>req-1</RequestId></Error>";
    }
    return r;
  }
  emulators::Reply serve(const emulators::ServedRequest& r) {
    std::lock_guard lk(mu_);
    const Version* v = &versions_.back();
    if (auto it = r.params.find("versionId"); it != r.params.end()) {
      v = nullptr;
      for (const Version& kept : versions_) {
        if (keepVersions_ && kept.id == it->second) v = &kept;
      }
      if (!v) return error(404, "NoSuchVersion", "The specified version does not exist.");
    }
    const std::string ifMatch = r.Header("If-Match");
    if (honour_ && !ifMatch.empty() && ifMatch != v->etag) {
      return error(412, "PreconditionFailed",
                   "At least one of the pre-conditions you specified did not hold");
    }
    emulators::HeaderList h = style_.headers;
    if (v->validators) {
      if (style_.etag) h.push_back({"ETag", v->etag});
      h.push_back({"Last-Modified", v->lastModified});
    }
    if (keepVersions_ && !style_.versionHeader.empty()) h.push_back({style_.versionHeader, v->id});
    return ServeObject(r, v->content, h);
  }

  mutable std::mutex mu_;
  std::vector<Version> versions_;  // the current one last; guarded by mu_
  bool honour_ = true;             // guarded by mu_
  const StoreStyle style_;
  const bool keepVersions_;
};

// The whole body of a stream, closed afterwards.
inline std::string ReadBody(StreamBody& b) {
  auto [text, err] = io::ReadAll(*b.Reader);
  (void)b.Reader->Close();
  return text;
}

// What a source's getMeta must hold: each field a case names (one left out is not looked at).
struct WantMeta {
  // The source's own class text (SourceMeta::StorageClass); the others are PutObjectArgs fields.
  std::optional<std::string> SourceClass = std::nullopt;
  std::optional<std::string> StorageClass = std::nullopt;
  std::optional<int64_t> ContentLength = std::nullopt;
  std::optional<std::string> ContentType = std::nullopt;
  std::optional<std::string> CacheControl = std::nullopt;
  std::optional<std::string> ContentDisposition = std::nullopt;
  std::optional<std::string> ContentMD5 = std::nullopt;
  std::optional<std::string> ContentCrc64ECMA = std::nullopt;
  std::optional<std::string> CannedAcl = std::nullopt;
};
inline void ExpectMeta(const SourceMeta& meta, const WantMeta& want) {
  ASSERT_NE(meta.Args, nullptr);
  auto expect = [](const char* name, const auto& wanted, const auto& got) {
    if (wanted) {
      EXPECT_EQ(got, *wanted) << name;
    }
  };
  const ruk::api::PutObjectArgs& a = *meta.Args;
  expect("source class", want.SourceClass, meta.StorageClass);
  expect("StorageClass", want.StorageClass, a.StorageClass);
  expect("ContentLength", want.ContentLength, a.ContentLength);
  expect("ContentType", want.ContentType, a.ContentType);
  expect("CacheControl", want.CacheControl, a.CacheControl);
  expect("ContentDisposition", want.ContentDisposition, a.ContentDisposition);
  expect("ContentMD5", want.ContentMD5, a.ContentMD5);
  expect("ContentCrc64ECMA", want.ContentCrc64ECMA, a.ContentCrc64ECMA);
  expect("CannedAcl", want.CannedAcl, a.CannedAcl);
}

// The bytes a body read of part gives, or "error: " and the read's text when it fails.
inline std::string ReadPart(DataSource& source, const PartInfo& part) {
  auto [body, err] = source.getBodyStream(part);
  if (err) return "error: " + err.Text();
  return ReadBody(body);
}

// A source built for a task copying its ACL: the build fails with error, or (error empty) the
// source carries the canned ACL want.
inline void ExpectBuiltAcl(const SourceBuild& b, const std::string& want, const std::string& error) {
  EXPECT_EQ(b.Err ? b.Err.Text() : "", error);
  if (!b.Err) {
    EXPECT_EQ(b.Source->getMeta().Args->CannedAcl, want);
  }
}

// The emulator started, the worker's HTTP client dialling every host to it and the internal
// address check off; both put back after the test.
class VendorEmulatorTest : public ::testing::Test {
 protected:
  explicit VendorEmulatorTest(bool keep_bodies = false) : keep_bodies_(keep_bodies) {}

  void SetUp() override {
    emulators::ServiceEmulator::Options o;
    o.verify_auth = false;
    o.routes_answer_ranges = true;
    o.keep_bodies = keep_bodies_;
    emu_ = std::make_unique<emulators::ServiceEmulator>(o);
    ASSERT_TRUE(emu_->Start());
    savedClient_ = HTTPClient;
    savedCheck_ = Cfg.Worker.IsCheckInternalIP;
    Cfg.Worker.IsCheckInternalIP = false;
    // Every host name goes to the emulator, as a resolver pointing there would send it.
    transport_ = std::make_shared<http::Transport>();
    const std::string target = emu_->Endpoint();
    transport_->SetDialContext(
        [target](const Context& ctx, const std::string& network, const std::string&) {
          return http::NetDialer{}.DialContext(ctx, network, target);
        });
    HTTPClient = std::make_shared<http::Client>();
    HTTPClient->Transport = transport_;
    port_ = std::to_string(emu_->Port());
  }
  void TearDown() override {
    HTTPClient = savedClient_;
    Cfg.Worker.IsCheckInternalIP = savedCheck_;
  }
  // A task of the kind with keys unique to the test, so no kept client of another test is used.
  // A vendor kind's task names the vendor's own host (dialled to the emulator; COS: the bucket's
  // own address) and the region its signature needs.
  common::TaskInfo BaseTask(int32_t kind, const std::string& object) const {
    struct Address {
      common::SourceKind kind;
      const char* host;
      const char* region;
    };
    static constexpr Address kAddresses[] = {
        {common::SourceKind::kCOS, "127.0.0.1", ""},
        {common::SourceKind::kS3, "s3.example.test", "us-east-1"},
        {common::SourceKind::kKS3, "ks3-cn-beijing.ksyuncs.test", ""},
        {common::SourceKind::kOSS, "oss-cn-hangzhou.aliyuncs.test", ""},
        {common::SourceKind::kOBS, "obs.cn-north-4.myhuaweicloud.test", ""},
        {common::SourceKind::kTOS, "tos-cn-beijing.volces.test", "cn-beijing"},
        {common::SourceKind::kFDS, "cnbj1-fds.api.xiaomi.test", ""},
        {common::SourceKind::kKODO, "dl.kodo.test", ""},
    };
    common::TaskInfo t;
    t.SrcType = kind;
    t.SrcAk = "AK-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    t.SrcSk = "SK";
    t.SrcBucketName = "src-bucket";
    t.SrcObjectName = object;
    for (const Address& a : kAddresses) {
      if (common::KindCode(a.kind) != kind) continue;
      t.SrcEndpoint = std::string("http://") + a.host + ":" + port_;
      t.SrcRegion = a.region;
    }
    return t;
  }

  std::unique_ptr<emulators::ServiceEmulator> emu_;
  std::shared_ptr<http::Transport> transport_;
  std::string port_;

 private:
  bool keep_bodies_;
  std::shared_ptr<http::Client> savedClient_;
  bool savedCheck_ = false;
};

}  // namespace tarnwell::mig_worker::testing
