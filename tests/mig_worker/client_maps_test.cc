// The client cache and the ruk getters against the object store emulator on loopback: keys by
// kind and by each field, a new session token gives a client that signs with it, failures store
// nothing, the address check on every call; the KS3 region table and the Google host matcher.
#include "mig_worker/client_maps.h"

#include <gtest/gtest.h>

#include "emulators/object_store/object_store_emulator.h"
#include "mig_worker/configure.h"
#include "mig_worker/sources/client_maps_vendor.h"

namespace tarnwell::mig_worker {
namespace {

using emulators::ObjectStoreEmulator;

TEST(ClientCacheKey, FramesEachFieldAndTheKind) {
  EXPECT_NE(ClientCache::Key("ruk", {"ab", "cd", "e", "b"}),
            ClientCache::Key("ruk", {"abc", "d", "e", "b"}));
  EXPECT_NE(ClientCache::Key("ruk", {"a", "", "b"}), ClientCache::Key("ruk", {"", "a", "b"}));
  EXPECT_NE(ClientCache::Key("ruk", {"a", "b"}), ClientCache::Key("ruk-share", {"a", "b"}));
  EXPECT_NE(ClientCache::Key("ruk", {"a", "b"}), ClientCache::Key("ruk", {"a", "b", ""}));
  EXPECT_EQ(ClientCache::Key("ruk", {"a", "b"}), ClientCache::Key("ruk", {"a", "b"}));
  // The secret key is not kept in its clear form.
  EXPECT_EQ(ClientCache::Key("ruk", {"AK", "VERY-SECRET"}).find("VERY-SECRET"), std::string::npos);
}

TEST(ClientCacheKey, AValueOfAnotherTypeIsAbsent) {
  ClientCache cache;
  cache.Store("k", std::make_shared<int>(7));
  EXPECT_EQ(cache.Find<std::string>("k"), nullptr);
  ASSERT_NE(cache.Find<int>("k"), nullptr);
  cache.Store("k", std::make_shared<std::string>("x"));
  EXPECT_EQ(cache.Find<int>("k"), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

class RukGetters : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Cfg.Worker.IsCheckInternalIP;
    Cfg.Worker.IsCheckInternalIP = false;
    ASSERT_TRUE(store_.Start());
    store_.Service().AddCredential("AK", "SK");
    store_.Service().AddCredential("ab", "cd");
    store_.Service().AddCredential("TMP", "TSK", "TOKEN-1");
    ASSERT_TRUE(store_.Seed("bkt", "obj", "hello"));
  }
  void TearDown() override { Cfg.Worker.IsCheckInternalIP = saved_; }

  bool CanHead(ruk::Client& c) {
    auto [meta, err] = c.GetObjectMeta("bkt", "obj");
    return !err && meta->ContentLength == 5;
  }
  // For calls meant to be refused: the same client as it signs now, without retries, whose
  // back-off would only add seconds to a refusal that the first attempt already shows.
  static std::shared_ptr<ruk::Client> WithoutRetries(const ruk::Client& c) {
    auto core = std::make_shared<jex::JexClient>(*c.Core());
    core->Config = std::make_shared<jex::JexClientConfiguration>(*core->Config);
    core->Config->Retry = nullptr;
    return std::make_shared<ruk::Client>(core, c.TemplateContext());
  }

  bool saved_ = false;
  ObjectStoreEmulator store_;
};

TEST_F(RukGetters, SameFieldsShareOneClientOtherFieldsDoNot) {
  const std::string ep = store_.Endpoint();
  auto [a, aerr] = getRukClient("AK", "SK", ep, "bkt");
  ASSERT_FALSE(aerr) << aerr.Text();
  auto [b, berr] = getRukClient("AK", "SK", ep, "bkt");
  ASSERT_FALSE(berr);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(CanHead(*a));
  auto [other, oerr] = getRukClient("AK", "SK", ep, "other");
  ASSERT_FALSE(oerr);
  EXPECT_NE(other, a);
  // ("ab","cd") and ("abc","d") concatenate alike but are different accounts.
  auto [x, xerr] = getRukClient("ab", "cd", ep, "bkt");
  auto [y, yerr] = getRukClient("abc", "d", ep, "bkt");
  ASSERT_FALSE(xerr);
  ASSERT_FALSE(yerr);
  EXPECT_NE(x, y);
  EXPECT_TRUE(CanHead(*x));
  // The unknown account is refused, not served by ab's client.
  EXPECT_FALSE(CanHead(*WithoutRetries(*y)));
  // The plain and the session getter never hand out each other's client.
  auto [s, serr] = getRukSTSClient("AK", "SK", "T", ep, "bkt");
  ASSERT_FALSE(serr);
  EXPECT_NE(s, a);
}

TEST_F(RukGetters, ANewSessionTokenGivesAClientSigningWithIt) {
  const std::string ep = store_.Endpoint();
  auto [first, ferr] = getRukSTSClient("TMP", "TSK", "TOKEN-1", ep, "bkt");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_TRUE(CanHead(*first));
  auto [again, aerr] = getRukSTSClient("TMP", "TSK", "TOKEN-1", ep, "bkt");
  ASSERT_FALSE(aerr);
  EXPECT_EQ(again, first);
  // The service now takes only the new token.
  store_.Service().AddCredential("TMP", "TSK", "TOKEN-2");
  EXPECT_FALSE(CanHead(*WithoutRetries(*first)));
  auto [second, serr] = getRukSTSClient("TMP", "TSK", "TOKEN-2", ep, "bkt");
  ASSERT_FALSE(serr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(CanHead(*second));
  EXPECT_EQ(second->GetJexClientConfig()->Credentials->SessionToken, "TOKEN-2");

  // The share getter keys on its token too.
  auto [s1, s1err] = getRukShareClient("TMP", "TSK", "TOKEN-2", ep);
  ASSERT_FALSE(s1err);
  EXPECT_TRUE(CanHead(*s1));
  auto [s2, s2err] = getRukShareClient("TMP", "TSK", "TOKEN-3", ep);
  ASSERT_FALSE(s2err);
  EXPECT_NE(s1, s2);
}

TEST_F(RukGetters, AFailedGetterStoresNothing) {
  const std::string ep = store_.Endpoint();
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string text;
  } cases[] = {
      {"plain, no secret key", [&] { return getRukClient("AK", "", ep, "b").err; },
       "secretKey should not be empty"},
      {"plain, no access key", [&] { return getRukClient("", "SK", ep, "b").err; },
       "accessKeyId should not be empty"},
      {"session, no token", [&] { return getRukSTSClient("AK", "SK", "", ep, "b").err; },
       "sessionToken should not be empty"},
      {"share, no token", [&] { return getRukShareClient("AK", "SK", "", ep).err; },
       "sessionToken should not be empty"},
      {"share, token but no access key", [&] { return getRukShareClient("", "SK", "T", ep).err; },
       "accessKeyId should not be empty"},
  };
  for (const auto& c : cases) {
    const size_t before = ClientMaps.Size();
    Error err = c.call();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    // A second call tries again (and fails again): nothing was kept.
    EXPECT_TRUE(c.call()) << c.name;
    EXPECT_EQ(ClientMaps.Size(), before) << c.name;
  }
}

TEST_F(RukGetters, TheAddressCheckRunsOnEveryCallBeforeTheLookup) {
  const std::string ep = store_.Endpoint();
  auto [kept, err] = getRukClient("AK", "SK", ep, "bkt");
  ASSERT_FALSE(err);
  auto [sts, serr] = getRukSTSClient("TMP", "TSK", "TOKEN-1", ep, "bkt");
  ASSERT_FALSE(serr);
  Cfg.Worker.IsCheckInternalIP = true;
  auto [a, aerr] = getRukClient("AK", "SK", ep, "bkt");
  ASSERT_TRUE(aerr);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(aerr.Text().rfind("check dest endpoint: " + ep + " failed, err: ", 0), 0u)
      << aerr.Text();
  auto [b, berr] = getRukSTSClient("TMP", "TSK", "TOKEN-1", ep, "bkt");
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.Text().rfind("check dest endpoint: ", 0), 0u);
  // The share getter leaves the check to the road.
  auto [c, cerr] = getRukShareClient("TMP", "TSK", "TOKEN-1", ep);
  EXPECT_FALSE(cerr);
}

TEST(Ks3Regions, FirstLabelOfTheEndpoint) {
  EXPECT_EQ(ks3EndpointToRegion().size(), 26u);
  struct {
    std::string endpoint, region;
  } cases[] = {
      {"https://ks3-cn-hk-1-internal.ksyuncs.com", "HONGKONG"},
      {"ks3-cn-beijing.ksyuncs.com", "BEIJING"},
      {"http://ks3-cn-beijing-internal.ksyuncs.com:80", "BEIJING"},
      {"ks3-sgp.ksyuncs.com", "SINGAPORE"},
      {"ks3-gov-beijing-internal.ksyuncs.com", "GOV_BEIJING"},
      {"https://ks3-jr-shanghai.ksyuncs.com", "JR_SHANGHAI"},
      {"https://ks3-unknown.ksyuncs.com", ""},
      {"", ""},
      // More than one "//": the whole text's first label, which is no KS3 label.
      {"https://ks3-sgp.ksyuncs.com//x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ks3RegionOfEndpoint(c.endpoint), c.region) << c.endpoint;
}

TEST(GoogleStorageHost, MatchesTheHostAndItsSubdomainsOnly) {
  struct {
    std::string endpoint;
    bool google;
  } cases[] = {
      {"https://storage.googleapis.com", true},
      {"STORAGE.GOOGLEAPIS.COM", true},
      {"storage.googleapis.com:443", true},
      {"https://storage.googleapis.com./", true},
      {"  http://bucket.storage.googleapis.com  ", true},
      {"https://mystorage.googleapis.com", false},
      {"https://xstorage.googleapis.com", false},
      {"https://storage.googleapis.com.example.org", false},
      {"https://s3.amazonaws.com", false},
      {"", false},
      {"   ", false},
      {"http://[::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isGoogleStorageEndpoint(c.endpoint), c.google) << c.endpoint;
}

}  // namespace
}  // namespace tarnwell::mig_worker
