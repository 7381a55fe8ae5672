// The fixture of the copy, append, fetch, select, ACL, tag, symlink, deletion and form-upload
// tests: an object store with its extra request families on loopback, and a core client signing
// as AK/SK with fast retries.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "emulators/object_store/object_extras.h"
#include "emulators/object_store/object_store_emulator.h"
#include "jex/body.h"
#include "jex/client.h"
#include "services/ruk/api/object.h"
#include "services/ruk/api/request.h"

namespace tarnwell::ruk::api {

class ExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    extras_.AddCredential("AK", "SK");
    ASSERT_TRUE(store_.Start());
    cli_ = NewClient(std::make_shared<auth::JexCredentials>(auth::JexCredentials{"AK", "SK", ""}));
  }

  std::shared_ptr<jex::JexClient> NewClient(std::shared_ptr<auth::JexCredentials> creds) {
    auto conf = std::make_shared<jex::JexClientConfiguration>();
    conf->Endpoint = store_.Endpoint();
    conf->UserAgent = jex::DEFAULT_USER_AGENT;
    conf->Credentials = std::move(creds);
    conf->SignOption = auth::NewDefaultSignOptions();
    conf->Retry = std::make_shared<RukRetryPolicy>(3, 8, 1);
    conf->ConnectionTimeoutInMillis = 60000;
    auto [client, err] =
        jex::NewJexClientWithExclusiveHTTPClient(conf, std::make_shared<auth::JexV1Signer>());
    EXPECT_FALSE(err) << err.Text();
    return client;
  }

  static std::shared_ptr<jex::Body> Text(std::string s) {
    auto [body, err] = jex::NewBodyFromString(std::move(s));
    EXPECT_FALSE(err);
    return body;
  }

  emulators::RecordedRequest Last() {
    auto recs = store_.Service().Requests();
    return recs.empty() ? emulators::RecordedRequest() : recs.back();
  }
  size_t Sent() { return store_.Service().RequestCount(); }
  // A refusal with the text want and nothing sent since before.
  void ExpectRefused(const Error& err, const std::string& want, size_t before) {
    EXPECT_EQ(err.Text(), want);
    EXPECT_EQ(Sent(), before);
  }
  // The headers as sent; "" for one that must be absent.
  static void ExpectHeaders(const emulators::RecordedRequest& rec,
                            const std::map<std::string, std::string>& sent) {
    for (const auto& [name, value] : sent) EXPECT_EQ(rec.Header(name), value) << name;
  }

  // The outcome of an ACL write to bkt/k: refused with error and nothing sent since before, or
  // sent as "?acl" with the headers given and leaving grantee first in the store's ACL.
  void ExpectAclWrite(const Error& err, size_t before, const std::string& error,
                      const std::map<std::string, std::string>& sent, const std::string& grantee) {
    if (!error.empty()) {
      ExpectRefused(err, error, before);
      return;
    }
    ASSERT_FALSE(err) << err.Text();
    auto rec = Last();
    EXPECT_EQ(rec.raw_query, "acl");
    ExpectHeaders(rec, sent);
    auto [acl, aerr] = GetObjectAcl(*cli_, "bkt", "k", nullptr);
    ASSERT_FALSE(aerr) << aerr.Text();
    ASSERT_FALSE(acl->AccessControlList.empty());
    EXPECT_EQ(acl->AccessControlList[0].Grantee.at(0).Id, grantee);
  }

  static emulators::ObjectStoreEmulator::Options StoreOptions() {
    emulators::ObjectStoreEmulator::Options o;
    o.service.keep_bodies = true;  // the tests' bodies are small; forms are read back
    return o;
  }

  emulators::ObjectStoreEmulator store_{StoreOptions()};
  emulators::ObjectExtras extras_{store_};
  std::shared_ptr<jex::JexClient> cli_;
};

}  // namespace tarnwell::ruk::api
