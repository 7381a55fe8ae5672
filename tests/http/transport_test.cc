// The transport over real loopback sockets: the exact wire, streaming bodies, connection reuse,
// deadlines and failure kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "http/client_config.h"
#include "http/server/raw_server.h"
#include "http/transport.h"

namespace tarnwell::http {
namespace {

using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;
using testing::SimpleResponse;
using namespace std::chrono_literals;

std::string readAll(const std::shared_ptr<HttpResponse>& resp, Error* err = nullptr) {
  auto [data, e] = io::ReadAll(*resp->Body);
  if (err) *err = e;
  resp->Body->Close();
  return data;
}

TEST(Transport, GetOverLoopback) {
  RawServer srv([](RawConn& c) {
    RawRequest r;
    while (c.ReadRequest(&r)) c.Write(SimpleResponse(200, "hello " + r.target));
  });
  Client client;
  client.Transport = std::make_shared<Transport>();
  auto [resp, err] = client.Get(srv.url("/a/b?x=1"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Status, "200 OK");
  EXPECT_EQ(resp->ContentLength, 14);
  EXPECT_EQ(readAll(resp), "hello /a/b?x=1");
}

}  // namespace
}  // namespace tarnwell::http
