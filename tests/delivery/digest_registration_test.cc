/*
 * Drives the task that registers query digests with the API, from the bounded queue through
 * batching to the PUT request. A test fills the queue, runs the task on a thread, waits for the
 * server to see a number of requests, then closes the queue, which lets the task finish and post 1
 * to quit. The server's reply decides what becomes of a batch: taken, sent again after a 500, or
 * dropped after a 400. The last test calls the flush step directly, without queue or thread.
 */
#include "delivery/digest_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "delivery/test_api_server.h"
#include "log/log.h"

namespace zurid::delivery {
namespace {

using zurid::testing::Reply;
using zurid::testing::TestApiServer;
using namespace std::chrono_literals;

class DigestRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zurid::testing::TrustTestCA();
    client = std::make_unique<Client>("t", server.BaseURI(),
                                      std::make_shared<net::Transport>(net::TransportOptions{}));
  }

  // Runs the registration task until the queue is closed; returns what it put into quit.
  std::thread start(DigestQueue& q, int obfuscation) {
    return std::thread([this, &q, obfuscation] {
      SendDigestsToAPI(*client, obfuscation, q, &quit, Reporter(tasks), 100ms);
    });
  }

  TestApiServer server;
  std::unique_ptr<Client> client;
  // Room for one value, so the task can post its exit code before anyone receives; tests read it
  // with try_recv() after the join.
  util::Chan<int> quit{1};
  TaskStatusTable tasks;
};

Json body(const zurid::testing::RecordedRequest& r) { return Json::parse(r.body); }

TEST_F(DigestRegistrationTest, BurstBeyondTheQueueIsOneRequestAndTheRestIsDropped) {
  DigestQueue q(500);
  int queued = 0, dropped = 0;
  // No task is reading yet, so ids 1 to 500 fill the queue and 501 to 600 are turned away.
  for (uint64_t id = 1; id <= 600; ++id) {
    (QueueQueryDigest(Query{id, 0, "", "select " + std::to_string(id)}, q) ? queued : dropped)++;
  }
  EXPECT_EQ(queued, 500);
  EXPECT_EQ(dropped, 100);

  auto t = start(q, 0);
  ASSERT_TRUE(server.WaitForRequests(1));
  // Closed after the request was seen, so it wasn't the close that made the batch go out.
  q.close();
  t.join();
  EXPECT_EQ(quit.try_recv(), 1);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // one request for the whole batch, none for empty seconds
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/api/v2/queries");
  auto b = body(reqs[0]);
  ASSERT_EQ(b.size(), 500u);
  EXPECT_EQ(b[0], Json::parse(R"({"id":"1","created":0,"type":"","digest":"select 1"})"));
  EXPECT_EQ(b[499]["id"], "500");

  bool reported = false;
  for (const auto& r : tasks.Reports()) reported |= r.Name == "sendDigestsToAPI" && r.Status == "OK";
  EXPECT_TRUE(reported);
}

TEST_F(DigestRegistrationTest, ChecksumObfuscationSendsIdsWithoutDigests) {
  DigestQueue q(10);
  QueueQueryDigest(Query{0xfedcba9876543210, 0, "", "select ?"}, q);
  q.close();  // what was queued before the close is still sent
  auto t = start(q, 2);
  t.join();
  EXPECT_EQ(quit.try_recv(), 1);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // 0xfedcba9876543210 as a decimal string: it is above 2^53, where a JSON number read as a double
  // would lose digits. The digest key stays, with an empty value.
  EXPECT_EQ(body(reqs[0]),
            Json::parse(R"([{"id":"18364758544493064720","created":0,"type":"","digest":""}])"));
}

TEST_F(DigestRegistrationTest, RefusedBatchIsSentAgainUntilTheApiTakesIt) {
  log::ScopedCapture cap(log::INFO);
  std::atomic<int> calls{0};
  std::atomic<bool> queued{false};
  server.SetHandler([&](const auto&) {
    while (!queued) std::this_thread::sleep_for(1ms);  // the refusals outlast the test's hand-offs
    // Calls 1 to 3 get 500, call 4 takes the first batch and call 5 the second.
    return ++calls <= 3 ? Reply{500, "{}"} : Reply{200, "{}"};
  });
  DigestQueue q(2);
  QueueQueryDigest(Query{1, 0, "", "a"}, q);
  QueueQueryDigest(Query{2, 0, "", "b"}, q);
  auto t = std::thread([&] { SendDigestsToAPI(*client, 0, q, &quit, Reporter(tasks), 20ms); });
  // While the API refuses, the task takes nothing new: the queue fills and what does not fit
  // is refused at the hand-off (the collector counts it and offers it again later).
  while (q.size() > 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(QueueQueryDigest(Query{3, 0, "", "c"}, q));
  EXPECT_TRUE(QueueQueryDigest(Query{4, 0, "", "d"}, q));
  EXPECT_FALSE(QueueQueryDigest(Query{5, 0, "", "e"}, q));
  queued = true;
  // Three refusals, the accepted repeat and the batch of 3 and 4 make five; query 5 never entered
  // the queue.
  ASSERT_TRUE(server.WaitForRequests(5));
  q.close();
  t.join();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  const Json first = Json::parse(R"([{"id":"1","created":0,"type":"","digest":"a"},
                                     {"id":"2","created":0,"type":"","digest":"b"}])");
  // The repeats carry the same two digests; 3 and 4 aren't merged into them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(body(reqs[i]), first) << i;
  EXPECT_EQ(body(reqs[4]), Json::parse(R"([{"id":"3","created":0,"type":"","digest":"c"},
                                           {"id":"4","created":0,"type":"","digest":"d"}])"));
  EXPECT_EQ(cap.Count("error sending queries to the API: HTTP Status Code: 500 Internal Server Error"), 3u);
  EXPECT_TRUE(cap.Contains("registered 2 digests after 3 failed attempts"));
}

TEST_F(DigestRegistrationTest, BatchRefusedForGoodIsDroppedOnce) {
  log::ScopedCapture cap(log::INFO);
  server.SetHandler([](const auto&) { return Reply{400, "{}"}; });
  DigestQueue q(10);
  QueueQueryDigest(Query{0xabc, 0, "", "d"}, q);
  auto t = start(q, 0);
  ASSERT_TRUE(server.WaitForRequests(1));
  // Queued after the first request arrived, so that it travels in a request of its own. That it
  // comes alone (0xdef is 3567) shows the refused digest wasn't kept.
  QueueQueryDigest(Query{0xdef, 0, "", "e"}, q);
  ASSERT_TRUE(server.WaitForRequests(2));
  q.close();
  t.join();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(body(reqs[1]), Json::parse(R"([{"id":"3567","created":0,"type":"","digest":"e"}])"));
  EXPECT_EQ(cap.Count("dropping 1 digests the API refused"), 2u);
}

TEST_F(DigestRegistrationTest, SuccessIsLoggedWithTheCount) {
  log::ScopedCapture cap(log::DEBUG);
  std::vector<Query> batch{{1, 0, "", "a"}, {2, 0, "", "b"}};
  // Empties the caller's batch on success, which the second call below relies on.
  flushQueries(*client, batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(cap.Contains("Sent 2 Digests to the API without error"));
  flushQueries(*client, batch);  // nothing to send for an empty batch
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace zurid::delivery
