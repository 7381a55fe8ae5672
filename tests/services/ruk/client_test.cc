// The object storage client against the object store emulator over loopback: construction and
// its defaults, per-call options, the credential swap while other threads send, the put and get
// families, the download to a file, and a multipart upload of a file in parallel parts.
#include "services/ruk/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "emulators/object_store/object_store_emulator.h"
#include "jex/errors.h"
#include "support/files.h"
#include "util/crc.h"

namespace tarnwell::ruk {
namespace {

using emulators::ObjectStoreEmulator;
using emulators::Reply;
using support::ReadFile;
using support::WriteFile;
using Option = api::Option;

// Steps through the alphabet seven letters at a time: with seed 0 the text starts "ahovc". Seven
// shares no factor with 26, so all letters come up before the steps repeat. The i / 4096 term
// shifts the letters once more at each block of 4096 bytes, so that neighbouring blocks differ and
// a lost or misplaced block shows up in a comparison. A seed moves the start, so seed 5 begins
// with 'f'.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed + i / 4096) % 26);
  return s;
}

// The entry is marked with the context kind, so it applies to the context of the one call it is
// given to. Compare the option at the end of the last test, whose client kind changes the client
// itself.
Option Md5On() {
  return [](api::OptionTable& t) {
    t[std::string(api::ENABLE_CALC_MD5)] = api::optionValue{true, std::string(api::RukContextKind)};
    return Error();
  };
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("AK", "SK");
    // Registered from the start although the client begins with "AK"; a test can then swap to this
    // session without touching the store first.
    store_.Service().AddCredential("TMP", "TSK", "TOKEN-1");
    auto config = NewRukClientConfig("AK", "SK", store_.Endpoint());
    config.retryPolicy = std::make_shared<api::RukRetryPolicy>(3, 8, 1);
    auto [c, err] = NewClientWithConfig(config);
    ASSERT_FALSE(err) << err.Text();
    client_ = c;
  }

  // Gives an empty record when nothing has been received, so a header check on it fails or sees ""
  // and does not read past the end of the list. The record is a copy and stays as it was while
  // later requests arrive.
  emulators::RecordedRequest Last() {
    auto recs = store_.Service().Requests();
    return recs.empty() ? emulators::RecordedRequest() : recs.back();
  }

  ObjectStoreEmulator store_;
  std::shared_ptr<Client> client_;
  support::TempDir dir_{"ruk_client"};
};

TEST(Construction, KeysDefaultsAndWrittenBackSettings) {
  // The keys go together: both give a signing client, neither gives an unsigned one, and one
  // without the other is refused with a text that names the one left out.
  struct {
    std::string ak, sk;
    std::string error;
  } keys[] = {{"AK", "", "secretKey should not be empty"},
              {"", "SK", "accessKeyId should not be empty"},
              {"", "", ""},
              {"AK", "SK", ""}};
  for (const auto& k : keys) {
    auto [c, err] = NewClient(k.ak, k.sk, "");
    if (!k.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), k.error);
      EXPECT_FALSE(c);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto conf = c->GetJexClientConfig();
    EXPECT_EQ(conf->Endpoint, DefaultEndpoint());
    EXPECT_EQ(conf->Region, "bj");
    EXPECT_EQ(conf->ConnectionTimeoutInMillis, 1200000);
    EXPECT_TRUE(conf->RedirectDisabled);
    // A client made without keys has no credentials record at all, not one with empty fields, so
    // code that reads it has to allow for null.
    EXPECT_EQ(static_cast<bool>(conf->Credentials), !k.ak.empty());
    EXPECT_NE(c->Core()->HTTPClient, nullptr);  // NewClient: an HTTP client of its own
    EXPECT_EQ(c->MaxParallel.load(), 10);
    // This is 12 MiB, 12 times 1048576.
    EXPECT_EQ(c->MultipartSize.load(), 12582912);
  }

  RukClientConfiguration config;
  config.Ak = "AK";
  config.Sk = "SK";
  config.HTTPClientTimeout = std::chrono::seconds(90);
  config.DownloadRatelimit = 1024;
  // Left empty on purpose for the check below, and the retry policy is not set either, so
  // construction has to supply both.
  config.ApiVersion = "";
  auto [c, err] = NewClientWithConfig(config);
  ASSERT_FALSE(err) << err.Text();
  // The defaults are written into the caller's own record, not just into the client's copy. A
  // record used again for another client therefore already carries them.
  EXPECT_EQ(config.ApiVersion, "v1");
  EXPECT_EQ(config.retryPolicy, api::DEFAULT_RUK_RETRY_POLICY);
  // The HTTP timeout of 90 seconds is taken over as the connection timeout, which is kept in
  // milliseconds.
  EXPECT_EQ(c->GetJexClientConfig()->ConnectionTimeoutInMillis, 90000);
  EXPECT_NE(c->Core()->HTTPClient, nullptr);  // a limit alone gives an HTTP client of its own
  // The search covers the whole text, so it also fails if a label in capitals happens to contain
  // these two letters.
  EXPECT_EQ(config.String().find("SK"), std::string::npos);

  // Sets neither a timeout nor a rate limit nor keys, so nothing here asks for an HTTP client of
  // its own.
  RukClientConfiguration shared;
  shared.ApiVersion = "v2";
  shared.PathStyleEnable = true;
  auto [s, serr] = NewClientWithConfig(shared);
  ASSERT_FALSE(serr);
  EXPECT_EQ(s->Core()->HTTPClient, nullptr);  // the process-wide shared client
  RukContext a = s->NewRukContext(), b = s->NewRukContext();
  EXPECT_EQ(a.ApiVersion, "v2");
  EXPECT_TRUE(a.PathStyleEnable);
  EXPECT_FALSE(a.EnableCalcMd5);
  ASSERT_TRUE(a.Ctx);
  EXPECT_FALSE(a.Ctx->Done());
  EXPECT_NE(&a, &b);
}

TEST_F(ClientTest, UnsignedClientAndCredentialSwapSeenOnTheWire) {
  auto config = NewRukClientConfig("", "", store_.Endpoint());
  config.retryPolicy = std::make_shared<api::RukRetryPolicy>(3, 8, 1);
  auto [anon, err] = NewClientWithConfig(config);
  ASSERT_FALSE(err);
  auto refused = anon->GetObjectMeta("bkt", "x");
  // The store turns the unsigned request down, but the request did get there: the client does not
  // refuse it locally, and the record shows that it had no Authorization header.
  EXPECT_TRUE(refused.err);
  EXPECT_EQ(Last().Header("Authorization"), "");

  ASSERT_TRUE(store_.Seed("bkt", "k", "v"));
  ASSERT_FALSE(client_->GetObjectMeta("bkt", "k").err);
  EXPECT_EQ(Last().access_key, "AK");
  EXPECT_EQ(Last().Header("x-jex-security-token"), "");
  // Held across the swap so that the later check can tell a newly published record from one edited
  // in place. Requests that already hold the old record keep a matching set of keys this way.
  auto old = client_->GetJexClientConfig();

  auto [creds, cerr] = auth::NewSessionJexCredentials("TMP", "TSK", "TOKEN-1");
  ASSERT_FALSE(cerr);
  client_->SetCredentials(creds);
  auto meta = client_->GetObjectMeta("bkt", "k");
  ASSERT_FALSE(meta.err) << meta.err.Text();
  EXPECT_EQ(Last().access_key, "TMP");
  EXPECT_EQ(Last().Header("x-jex-security-token"), "TOKEN-1");
  EXPECT_EQ(client_->GetJexClientConfig()->Credentials, creds);
  EXPECT_EQ(old->Credentials->AccessKeyId, "AK");  // a published record never changes

  // The access key stays the same while secret and token change. The key on the wire could not
  // show whether this second swap took effect, so the token is what gets checked.
  store_.Service().AddCredential("TMP", "TSK2", "TOKEN-2");
  auto [next, nerr] = auth::NewSessionJexCredentials("TMP", "TSK2", "TOKEN-2");
  ASSERT_FALSE(nerr);
  client_->SetCredentials(next);
  ASSERT_FALSE(client_->BasicGetObject("bkt", "k").err);
  EXPECT_EQ(Last().Header("x-jex-security-token"), "TOKEN-2");
}

// Four threads keep sending while this one changes the credentials and the HTTP client 50 times.
// The store knows both key pairs, so whichever one a request uses it must succeed; a request
// signed with the key of one pair and the secret of the other would count as a failure.
TEST_F(ClientTest, CredentialSwapWhileOtherThreadsSend) {
  ASSERT_TRUE(store_.Seed("bkt", "k", "v"));
  store_.Service().AddCredential("T2", "S2");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        if (client_->GetObjectMeta("bkt", "k").err) ++failures;
        ++sent;
      }
    });
  }
  // No ASSERT may stand between the start of the threads and their joins: it would leave the
  // function with the threads still joinable, and destroying them would end the whole program.
  for (int i = 0; i < 50; ++i) {
    // Even rounds take "T2" and odd ones "AK", so every round really changes the pair and the last
    // one, round 49, leaves "AK" in place.
    auto [c, err] =
        i % 2 ? auth::NewJexCredentials("AK", "SK") : auth::NewJexCredentials("T2", "S2");
    client_->SetCredentials(c);
    // A copy of the present HTTP client: the settings stay the same and only the pointer changes,
    // while senders may still be working with the old one.
    auto http = std::make_shared<http::Client>(*client_->Core()->HTTPClient);
    client_->SetHTTPClient(http);
  }
  // Bounded wait for a few requests after the last swap, then stop.
  int target = sent.load() + 8;
  // The yields are limited, so stalled senders cannot hang the test. It then goes on with fewer
  // requests than the target.
  for (int i = 0; i < 100000 && sent.load() < target; ++i) std::this_thread::yield();
  stop = true;
  // The threads use the counters and the flag by reference, so they must have ended before the
  // totals are read and before these variables go out of scope.
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(sent.load(), 0);
}

TEST_F(ClientTest, PutFamilyBodiesAndTheMd5Switch) {
  std::string data = Pattern(70000);
  std::string file = dir_.path() + "/upload.bin";
  WriteFile(file, data);
  struct Case {
    const char* what;
    std::function<Result<std::string>(const std::vector<Option>&)> put;
  } cases[] = {
      {"body",
       [&](const auto& o) {
         // Built anew on each call, because the row runs twice and sending reads the body to its
         // end. The stream row makes a fresh reader for the same reason.
         return client_->PutObject("bkt", "o", jex::NewBodyFromStringV2(data, false).value, nullptr,
                                   o);
       }},
      {"bytes",
       [&](const auto& o) { return client_->PutObjectFromBytes("bkt", "o", data, nullptr, o); }},
      {"string",
       [&](const auto& o) { return client_->PutObjectFromString("bkt", "o", data, nullptr, o); }},
      {"file",
       [&](const auto& o) { return client_->PutObjectFromFile("bkt", "o", file, nullptr, o); }},
      {"file with context",
       [&](const auto& o) {
         return client_->PutObjectFromFileWithContext(Context::Background(), "bkt", "o", file,
                                                      nullptr, o);
       }},
      {"stream",
       [&](const auto& o) {
         io::BytesReader r(data);
         return client_->PutObjectFromStream("bkt", "o", r, nullptr, o);
       }},
  };
  for (const auto& c : cases) {
    for (bool md5 : {false, true}) {
      std::vector<Option> options;
      if (md5) options.push_back(Md5On());
      auto [etag, err] = c.put(options);
      ASSERT_FALSE(err) << c.what << ": " << err.Text();
      auto info = store_.Object("bkt", "o");
      EXPECT_EQ(*store_.Content("bkt", "o"), data) << c.what;
      EXPECT_EQ(etag, info->md5_hex) << c.what;
      // A caller's body keeps the MD5 it was built with; the client's own bodies get one only
      // when the option asks.
      bool expectMd5 = md5 && std::string(c.what) != "body";
      // The header carries the digest in base64, while the ETag above is the same digest in hex,
      // which is why the two checks use different fields.
      EXPECT_EQ(Last().Header("Content-Md5"), expectMd5 ? info->md5_base64 : "") << c.what;
    }
  }
  // Sets the count back to zero, so the check after the missing file shows that opening it failed
  // before any request was made.
  store_.Service().ClearRequests();
  auto missing = client_->PutObjectFromFile("bkt", "o", dir_.path() + "/none", nullptr);
  EXPECT_TRUE(missing.err);
  EXPECT_EQ(store_.Service().RequestCount(), 0u);

  auto cb = client_->PutObjectWithCallback("bkt", "cb", jex::NewBodyFromStringV2("x", false).value,
                                           nullptr);
  ASSERT_FALSE(cb.Err);
  EXPECT_EQ(cb.ETag, store_.Object("bkt", "cb")->md5_hex);
  EXPECT_TRUE(cb.Result);

  Option bad = [](api::OptionTable&) { return errors::New("bad option"); };
  auto refused = client_->PutObjectFromString("bkt", "o", "x", nullptr, {bad});
  EXPECT_EQ(refused.err.Text(), "Handle ruk client options failed: RukContext Options: bad option");
  // The texts added in front do not hide the type: a caller can still recognise an error raised on
  // the client's side with As.
  EXPECT_TRUE(errors::As<jex::JexClientError>(refused.err));
}

// A write conditional on what the target holds ("If-Match" its ETag, "If-None-Match" "*" for an
// absent one) lands only while that holds: a single put, and a completion, whose refusal leaves
// the upload open. The refusal is 412 "PreconditionFailed" with the store's error body, and the
// target keeps what it had.
TEST_F(ClientTest, PutsAndCompletionsHonourTheirWriteConditions) {
  struct Case {
    const char* name;
    bool exists;  // the target exists before the write
    // The text "<etag>" stands for a tag that is known only once the target has been seeded; the
    // fill function below puts it in. An empty string means that the condition is not set.
    std::string ifMatch, ifNoneMatch;
    bool lands;
  };
  const std::string kWrong = "\"0123456789abcdef0123456789abcdef\"";
  const Case cases[] = {
      {"none on an absent target", false, "", "*", true},
      {"none on an existing target", true, "", "*", false},
      {"its etag", true, "<etag>", "", true},
      {"another etag", true, kWrong, "", false},
      {"an etag of an absent target", false, "<etag>", "", false},
      {"any etag of an existing target", true, "*", "", true},
      {"not another etag", true, "", kWrong, true},
      {"not its etag", true, "", "<etag>", false},
  };
  const std::string before = Pattern(1000, 1), after = Pattern(1200, 2);
  // Runs the whole table twice, first as single puts and then as completions, so both kinds of
  // write have to give the same answer to the same condition.
  for (bool complete : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(complete ? "complete: " : "put: ") + c.name);
      // Built from the kind of write and the row's name, for example "p-its etag", so no row finds
      // an object left by another.
      const std::string key = std::string(complete ? "c-" : "p-") + c.name;
      // A well-formed tag for rows whose target does not exist. Of those only "an etag of an
      // absent target" sends it; rows with a target replace it by the real one.
      std::string etag = "\"" + std::string(32, '0') + "\"";
      if (c.exists) {
        ASSERT_TRUE(store_.Seed("bkt", key, before));
        etag = store_.Object("bkt", key)->etag;
      }
      auto fill = [&](const std::string& v) { return v == "<etag>" ? etag : v; };
      Error err;
      if (complete) {
        // The conditions are not given here or with the part. They go with the completion alone,
        // so both of these requests must succeed even in the rows that are refused later.
        auto [init, ierr] = client_->BasicInitiateMultipartUpload("bkt", key);
        ASSERT_FALSE(ierr) << ierr.Text();
        auto [part, perr] =
            client_->UploadPartFromBytes("bkt", key, init->UploadId, 1, &after, nullptr);
        ASSERT_FALSE(perr) << perr.Text();
        api::CompleteMultipartUploadArgs args;
        args.Parts = {{1, part}};
        args.IfMatch = fill(c.ifMatch);
        args.IfNoneMatch = fill(c.ifNoneMatch);
        err = client_->CompleteMultipartUploadFromStruct("bkt", key, init->UploadId, &args).err;
      } else {
        api::PutObjectArgs args;
        args.IfMatch = fill(c.ifMatch);
        args.IfNoneMatch = fill(c.ifNoneMatch);
        err = client_->PutObjectFromString("bkt", key, after, &args).err;
      }
      // The write is still the latest request at this point. The abort and listing calls further
      // down would replace it, so the headers are checked first.
      EXPECT_EQ(Last().Header("If-Match"), fill(c.ifMatch));
      EXPECT_EQ(Last().Header("If-None-Match"), fill(c.ifNoneMatch));
      if (c.lands) {
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(store_.Content("bkt", key), after);
        // The count is for the whole store, so it also relies on the earlier rows having left no
        // upload behind.
        EXPECT_EQ(store_.UploadsInProgress(), 0u);
        continue;
      }
      auto se = errors::As<jex::JexServiceError>(err);
      ASSERT_TRUE(se) << err.Text();
      EXPECT_EQ(se->StatusCode, 412);
      EXPECT_EQ(se->Code, "PreconditionFailed");
      // The optional tells a missing object from an empty one: a refused write must not create an
      // absent target, not even without content.
      EXPECT_EQ(store_.Content("bkt", key),
                c.exists ? std::optional<std::string>(before) : std::nullopt);
      EXPECT_EQ(store_.UploadsInProgress(), complete ? 1u : 0u);
      // Ends the upload that the refused completion left open. Otherwise the next row would start
      // with it, and the counts of 0 and 1 above would no longer hold. The loop leaves the body of
      // the test by ASSERT only, so each row cleans up before the next begins.
      if (complete) {
        auto uploads = client_->ListMultipartUploads("bkt", nullptr);
        ASSERT_FALSE(uploads.err);
        for (const auto& u : uploads.value->Uploads) {
          ASSERT_FALSE(client_->AbortMultipartUpload("bkt", u.Key, u.UploadId));
        }
      }
    }
  }
}

TEST_F(ClientTest, GetFamilyAndDownloadToFile) {
  std::string data = Pattern(300000, 5);
  ASSERT_TRUE(store_.Seed("bkt", "g", data));
  // Both ends of the range are included, so 0 to 99 asks for 100 bytes, as the substring check
  // below expects.
  auto [part, err] = client_->GetObject("bkt", "g", nullptr, {0, 99});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Last().Header("Range"), "bytes=0-99");
  auto [text, rerr] = io::ReadAll(*part->Body);
  (void)part->Body->Close();
  EXPECT_EQ(text, data.substr(0, 100));
  EXPECT_EQ(client_->GetObject("bkt", "").err.Text(),
            "get object don't accept \"\" as a parameter");

  std::string path = dir_.path() + "/download.bin";
  WriteFile(path, std::string(500000, 'z'));  // longer than the object
  ASSERT_FALSE(client_->BasicGetObjectToFile("bkt", "g", path));
  EXPECT_EQ(ReadFile(path), data);

  EXPECT_TRUE(client_->BasicGetObjectToFile("bkt", "g", dir_.path() + "/no/such/dir/file"));
  // The download must not create the directories that are missing: not even the first of them may
  // exist afterwards.
  EXPECT_NE(access((dir_.path() + "/no").c_str(), F_OK), 0);

  // A reply that declares no length: the file still gets the whole object.
  store_.NoLengthOnce("bkt", "g");
  auto [chunked, cherr] = client_->BasicGetObject("bkt", "g");
  ASSERT_FALSE(cherr) << cherr.Text();
  // An undeclared length is reported as 0, so this field alone does not tell such a reply from an
  // empty object.
  EXPECT_EQ(chunked->ContentLength, 0);
  (void)chunked->Body->Close();
  WriteFile(path, std::string(500000, 'z'));
  // Set again because it holds for one reply only and the read above has used it. The file was
  // also refilled with the longer text, so bytes left over from it would show.
  store_.NoLengthOnce("bkt", "g");
  ASSERT_FALSE(client_->BasicGetObjectToFile("bkt", "g", path));
  // The object was asked for in one piece: with no length known, the download did not go over to
  // reading it in ranges.
  EXPECT_EQ(Last().Header("Range"), "");
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 300000 bytes.
  EXPECT_TRUE(ReadFile(path) == data);

  // The reply stops short of the object, so the download has to report an error and not pass off
  // the part it received as complete.
  store_.ShortBodyOnce("bkt", "g", 1000);
  Error cut = client_->GetObjectToFileWithContext(Context::Background(), "bkt", "g", path);
  EXPECT_TRUE(cut);

  auto missing = client_->BasicGetObjectToFile("bkt", "nope", path);
  auto se = errors::As<jex::JexServiceError>(missing);
  ASSERT_TRUE(se) << missing.Text();
  EXPECT_EQ(se->StatusCode, 404);

  auto [meta, merr] = client_->GetObjectMeta("bkt", "nope");
  EXPECT_FALSE(meta);
  EXPECT_EQ(errors::As<jex::JexServiceError>(merr)->StatusCode, 404);
}

// A download to a file compares what it wrote with the CRC-64 the reply declares: a difference
// fails the download and takes the file away (it may have overwritten an older, good copy); a
// reply that declares no CRC-64 is taken as it is.
TEST_F(ClientTest, DownloadToFileRefusesBytesThatDifferFromTheDeclaredCrc64) {
  std::string data = Pattern(200000, 8);
  ASSERT_TRUE(store_.Seed("bkt", "d", data));
  std::string path = dir_.path() + "/crc.bin";
  std::function<Error()> downloads[] = {
      [&] { return client_->BasicGetObjectToFile("bkt", "d", path); },
      [&] { return client_->GetObjectToFileWithContext(Context::Background(), "bkt", "d", path); },
  };
  for (const auto& download : downloads) {
    // Each way of downloading starts with an older file in place, so the later check shows that
    // the file was really removed and not merely never written.
    WriteFile(path, "an older copy");
    store_.WrongReadCrc64Once("bkt", "d");
    Error err = download();
    ASSERT_TRUE(err);
    // The sum in the message is the one computed over the received bytes. Those are intact and
    // only the declared value is wrong, so it equals the checksum of the data.
    EXPECT_NE(err.Text().find("crc64 is not consistent, client: " +
                              std::to_string(util::Crc64Checksum(data))),
              std::string::npos)
        << err.Text();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the file of a refused download stays";

    // The wrong value was given for one reply only, so the same call now succeeds and also shows
    // that a refused download does not stop the next one.
    ASSERT_FALSE(download());
    EXPECT_EQ(ReadFile(path), data);
  }

  // Chunked, so the bytes are only known once they have all been written.
  store_.NoLengthOnce("bkt", "d");
  store_.WrongReadCrc64Once("bkt", "d");
  EXPECT_TRUE(client_->BasicGetObjectToFile("bkt", "d", path));
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // A scripted reply takes the place of the stored object. Its text differs from the data, so the
  // final check also shows that it was this reply which ended up in the file.
  Reply undeclared = Reply::Ok("no digest declared");
  undeclared.content_type = "application/octet-stream";
  store_.Service().Script("/bkt/d", {undeclared});
  ASSERT_FALSE(client_->BasicGetObjectToFile("bkt", "d", path));
  EXPECT_EQ(ReadFile(path), "no digest declared");
}

// A 3xx that is not followed holds nothing of what was asked: it is an error naming its status,
// not an upload without an ETag or an empty object. A 304 to a conditional read is what was
// asked for; a redirect that is followed gives the answer at its end.
TEST_F(ClientTest, UnfollowedRedirectsAreErrorsNamingTheirStatus) {
  // The place the redirects point to. It has the same credentials and an object under the same
  // key, so a redirect that was followed by mistake would succeed there and be noticed, instead of
  // failing for some other reason.
  ObjectStoreEmulator other;
  ASSERT_TRUE(other.Start());
  other.Service().AddCredential("AK", "SK");
  ASSERT_TRUE(store_.Seed("bkt", "r", "stored bytes"));
  ASSERT_TRUE(other.Seed("bkt", "r", "bytes elsewhere"));
  const std::string elsewhere = "http://" + other.Endpoint() + "/bkt/r";
  std::string path = dir_.path() + "/redirected.bin";
  Reply notModified;
  notModified.status = 304;
  struct Case {
    const char* what;
    Reply reply;
    std::function<Error()> call;
  } cases[] = {
      {"put, 307 to another host", Reply::Redirect(307, elsewhere),
       [&] {
         auto [etag, err] = client_->PutObjectFromString("bkt", "r", "new bytes", nullptr);
         EXPECT_EQ(etag, "");
         return err;
       }},
      {"get, 307 to another host", Reply::Redirect(307, elsewhere),
       [&] {
         auto [got, err] = client_->BasicGetObject("bkt", "r");
         EXPECT_FALSE(got);
         return err;
       }},
      {"get to a file, 302", Reply::Redirect(302, elsewhere),
       [&] { return client_->BasicGetObjectToFile("bkt", "r", path); }},
      {"head, 301", Reply::Redirect(301, elsewhere),
       [&] { return client_->GetObjectMeta("bkt", "r").err; }},
      {"multipart initiation, 308", Reply::Redirect(308, elsewhere),
       [&] { return client_->InitiateMultipartUpload("bkt", "r", "", nullptr).err; }},
      {"304 to a read that set no condition", notModified,
       [&] { return client_->BasicGetObject("bkt", "r").err; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One reply for the next request to this path. It answers in place of the store, so nothing of
    // the call takes effect there.
    store_.Service().Script("/bkt/r", {c.reply});
    Error err = c.call();
    auto se = errors::As<jex::JexServiceError>(err);
    ASSERT_TRUE(se) << err.Text();
    EXPECT_EQ(se->StatusCode, c.reply.status);
    EXPECT_NE(err.Text().find("status " + std::to_string(c.reply.status)), std::string::npos)
        << err.Text();
    EXPECT_EQ(Last().status, c.reply.status);
  }
  // From here on the checks cover the whole table: the put stored nothing, the download left no
  // file, the other host was never asked and the initiation opened no upload.
  EXPECT_EQ(*store_.Content("bkt", "r"), "stored bytes");
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(other.Service().RequestCount(), 0u);
  EXPECT_EQ(store_.UploadsInProgress(), 0u);

  // The store's own 304 to If-None-Match or If-Modified-Since stays the conditional read's answer.
  api::GetObjectArgs byTag, byDate;
  byTag.IfNoneMatch = store_.Object("bkt", "r")->etag;
  // A date far ahead, so the object cannot have changed since then and the store answers that it
  // is unmodified.
  byDate.IfModifiedSince = "Sun, 06 Nov 2094 08:49:37 GMT";
  for (const api::GetObjectArgs* cond : {&byTag, &byDate}) {
    auto [unchanged, uerr] = client_->GetObjectWithArgs(Context::Background(), "bkt", "r", cond);
    ASSERT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(Last().status, 304);
    (void)unchanged->Body->Close();
  }

  // With redirects on, a redirect is followed to its end (here the same object on this host).
  auto config = NewRukClientConfig("AK", "SK", store_.Endpoint());
  // Redirects are not followed unless this is switched off; the construction test above shows that
  // the default is true.
  config.RedirectDisabled = false;
  auto [follows, ferr] = NewClientWithConfig(config);
  ASSERT_FALSE(ferr) << ferr.Text();
  // Redirects the path to itself. The scripted reply is used up by the first request, so the
  // second one reaches the stored object and there is no loop.
  store_.Service().Script("/bkt/r", {Reply::Redirect(307, "/bkt/r")});
  auto [got, gerr] = follows->BasicGetObject("bkt", "r");
  ASSERT_FALSE(gerr) << gerr.Text();
  auto [text, rerr] = io::ReadAll(*got->Body);
  (void)got->Body->Close();
  EXPECT_EQ(text, "stored bytes");
}

TEST_F(ClientTest, MultipartUploadOfAFileInParallelParts) {
  const int64_t partSize = 1 << 20;
  // Four full parts of 1048576 bytes and 12345 more, 4206649 in all, so the last part is a short
  // one.
  std::string data = Pattern(static_cast<size_t>(4 * partSize + 12345), 7);
  std::string path = dir_.path() + "/big.bin";
  WriteFile(path, data);
  // Opened once and shared by all the part threads. Each names its own offset and size, so no
  // thread may depend on where another has read.
  auto [file, ferr] = io::File::Open(path);
  ASSERT_FALSE(ferr);

  api::InitiateMultipartUploadArgs iargs;
  iargs.StorageClass = "STANDARD_IA";
  auto [init, ierr] =
      client_->InitiateMultipartUpload("bkt", "big.bin", "application/x-big", &iargs);
  ASSERT_FALSE(ierr) << ierr.Text();
  const std::string id = init->UploadId;

  // Part 3 fails once with a 503; the client's retry policy sends it again.
  int parts = static_cast<int>((data.size() + partSize - 1) / partSize);
  // Both vectors get their full size before the threads start. Each thread then writes only its
  // own element and nothing is reallocated, so no lock is needed.
  std::vector<std::string> etags(parts);
  std::vector<Error> errs(parts);
  store_.Service().Script("/bkt/big.bin", {Reply::Error(503, "ServiceUnavailable")});
  std::vector<std::thread> threads;
  for (int n = 1; n <= parts; ++n) {
    // The part number is captured by value, because the loop goes on changing it while the thread
    // runs. Everything else is taken by reference and has to outlive the joins.
    threads.emplace_back([&, n] {
      int64_t off = (n - 1) * partSize;
      // Limits the last part to what is left: part 5 starts at 4194304 and takes 12345 bytes,
      // where the others take the full size.
      int64_t size = std::min<int64_t>(partSize, static_cast<int64_t>(data.size()) - off);
      auto [etag, err] =
          client_->UploadPartFromSectionFile("bkt", "big.bin", id, n, file, off, size, nullptr);
      etags[n - 1] = etag;
      errs[n - 1] = err;
    });
  }
  for (auto& t : threads) t.join();
  // Checked only after all the joins, since an ASSERT that left the test earlier would destroy
  // running threads.
  for (int n = 0; n < parts; ++n) ASSERT_FALSE(errs[n]) << n + 1 << ": " << errs[n].Text();
  int unavailable = 0;
  // Counted over all the requests: the parts run in parallel, and the order in which they reach
  // the store is not fixed.
  for (const auto& r : store_.Service().Requests()) unavailable += r.status == 503;
  EXPECT_EQ(unavailable, 1);

  api::CompleteMultipartUploadArgs args;
  // Listed by rising part number from the indexed vector, so the order in which the threads
  // finished plays no part.
  for (int n = 1; n <= parts; ++n) args.Parts.push_back({n, etags[n - 1]});
  args.UserMeta = {{"Source", "test"}};
  // Taken over the whole file and not put together from the parts, and passed as decimal text.
  args.ContentCrc32c = std::to_string(util::Crc32cChecksum(data));
  auto [done, cerr] = client_->CompleteMultipartUploadFromStruct("bkt", "big.bin", id, &args);
  ASSERT_FALSE(cerr) << cerr.Text();
  // The completion carries an MD5 although no option asked for one, unlike the part uploads, which
  // have none by default.
  EXPECT_FALSE(Last().Header("Content-Md5").empty());

  std::string back = dir_.path() + "/back.bin";
  ASSERT_FALSE(client_->BasicGetObjectToFile("bkt", "big.bin", back));
  EXPECT_TRUE(ReadFile(back) == data);
  auto [meta, merr] = client_->GetObjectMeta("bkt", "big.bin");
  ASSERT_FALSE(merr);
  EXPECT_EQ(meta->ContentCrc64ECMA, std::to_string(util::Crc64Checksum(data)));
  // Type and storage class were given when the upload was started and the user metadata when it
  // was completed; the finished object has to show all three.
  EXPECT_EQ(meta->ContentType, "application/x-big");
  EXPECT_EQ(meta->StorageClass, "STANDARD_IA");
  EXPECT_EQ(meta->UserMeta.at("Source"), "test");
  EXPECT_EQ(done->ContentCrc64ECMA, meta->ContentCrc64ECMA);

  // Listings, a copied part and an abort on a second upload.
  auto [second, serr] = client_->BasicInitiateMultipartUpload("bkt", "copy.bin");
  ASSERT_FALSE(serr);
  EXPECT_EQ(Last().Header("Content-Type"), "application/octet-stream");
  auto [copied, cperr] =
      client_->BasicUploadPartCopy("bkt", "copy.bin", "bkt", "big.bin", second->UploadId, 1);
  ASSERT_FALSE(cperr) << cperr.Text();
  EXPECT_EQ(Last().Header("x-jex-copy-source"), "/bkt/big.bin");
  auto [listed, lerr] = client_->BasicListParts("bkt", "copy.bin", second->UploadId);
  ASSERT_FALSE(lerr);
  ASSERT_EQ(listed->Parts.size(), 1u);
  // The copy named no range, so the single part holds the whole source object, all 4206649 bytes.
  EXPECT_EQ(listed->Parts[0].Size, static_cast<int64_t>(data.size()));
  auto [uploads, uerr] = client_->BasicListMultipartUploads("bkt");
  ASSERT_FALSE(uerr);
  // Only the second upload is listed: the first ended with its completion.
  ASSERT_EQ(uploads->Uploads.size(), 1u);
  EXPECT_EQ(uploads->Uploads[0].UploadId, second->UploadId);
  ASSERT_FALSE(client_->AbortMultipartUpload("bkt", "copy.bin", second->UploadId));
  EXPECT_EQ(store_.UploadsInProgress(), 0u);
}

TEST_F(ClientTest, PartFormsAndTheirOptions) {
  auto [init, ierr] = client_->BasicInitiateMultipartUpload("bkt", "p");
  ASSERT_FALSE(ierr);
  std::string path = dir_.path() + "/section.bin";
  std::string data = Pattern(5000, 3);
  WriteFile(path, data);
  auto [file, ferr] = io::File::Open(path);
  ASSERT_FALSE(ferr);

  // Takes bytes 1000 to 2999 of the 5000 in the file, so the recorded body size below tells the
  // section from the whole file.
  ASSERT_FALSE(
      client_->UploadPartFromSectionFile("bkt", "p", init->UploadId, 1, file, 1000, 2000, nullptr)
          .err);
  EXPECT_EQ(Last().Header("Content-Md5"), "");
  EXPECT_EQ(Last().body_size, 2000);
  ASSERT_FALSE(client_
                   ->UploadPartFromSectionFile("bkt", "p", init->UploadId, 2, file, 1000, 2000,
                                               nullptr, {Md5On()})
                   .err);
  // Same section and same call as before apart from the option, so the header can only come from
  // that.
  EXPECT_FALSE(Last().Header("Content-Md5").empty());

  api::UploadPartArgs args;
  // Passed on as given: the client does not compute a sum of its own in its place, as the header
  // check shows.
  args.ContentCrc32 = "42";
  auto body = jex::NewBodyFromStringV2("with args", false).value;
  ASSERT_FALSE(client_->UploadPartWithArgs("bkt", "p", init->UploadId, 3, body, &args).err);
  EXPECT_EQ(Last().Header("x-jex-content-crc32"), "42");

  std::string bytes = "from bytes";
  ASSERT_FALSE(client_->UploadPartFromBytes("bkt", "p", init->UploadId, 4, &bytes, nullptr).err);
  EXPECT_EQ(Last().Header("Content-Md5"), "");  // the client's context has no MD5 by default

  Option bad = [](api::OptionTable&) { return errors::New("nope"); };
  store_.Service().ClearRequests();
  // Uses the body that part 3 has already sent. That does no harm here, because the option fails
  // before the body is read.
  auto refused = client_->BasicUploadPart("bkt", "p", init->UploadId, 5, body, {bad});
  EXPECT_EQ(refused.err.Text(), "Handle ruk client options failed: RukContext Options: nope");
  EXPECT_EQ(store_.Service().RequestCount(), 0u);

  auto http = std::make_shared<http::Client>(*client_->Core()->HTTPClient);
  Option swap = [http](api::OptionTable& t) {
    // The client kind makes this an option that changes the client, not just the context of one
    // call. It takes a copy of the present HTTP client, so the settings stay the same and only the
    // pointer tells the two apart.
    t[std::string(api::HTTP_CLIENT)] = api::optionValue{http, std::string(api::JexClientKind)};
    return Error();
  };
  // This call really sends, so it needs a body that has not been read yet.
  auto fresh = jex::NewBodyFromStringV2("fresh", false).value;
  auto swapped = client_->UploadPart("bkt", "p", init->UploadId, 5, fresh, nullptr, {swap});
  ASSERT_FALSE(swapped.err) << swapped.err.Text();
  EXPECT_EQ(client_->Core()->HTTPClient, http);  // for this and every later call
}

}  // namespace
}  // namespace tarnwell::ruk
