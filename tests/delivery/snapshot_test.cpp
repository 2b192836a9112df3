/*
 * Checks how raw bank rows become an upload: rows are cleaned and summed per key, encoded as JSON,
 * sent over HTTP with retries, and queued on a worker. The aggregation tests need no server, while
 * the client tests run against the dev service or a small server with a fixed reply. Retry pauses
 * go to a recorder instead of the clock, so the waiting plan can be compared without spending the
 * time. The serialiser tests replace the upload with a gate, which lets a test decide when the
 * worker moves on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "delivery/queue_fixture.h"
#include "delivery/snapshot_client.h"
#include "delivery/snapshot_serialiser.h"
#include "service/http_error.h"
#include "service/test_server.h"

namespace ardvale::capture {
// Lives in the namespace of the row type because the comparison of two vectors inside the test
// macros finds it through its argument's namespace; declared in the test's own namespace it would
// not be found there.
bool operator==(const snapshotCount& a, const snapshotCount& b) {
  return a.ItemID == b.ItemID && a.Quantity == b.Quantity && a.Quality == b.Quality &&
         a.Location == b.Location;
}
}  // namespace ardvale::capture

namespace ardvale::delivery {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<snapshotCount>;

std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The error text is compared in full, so wording, quoting and the order of the checks are all
// pinned here.
TEST(AggregateSnapshot, Table) {
  const std::string id60(60, 'i'), id61(61, 'i'), loc120(120, 'l'), loc121(121, 'l');
  struct Case {
    const char* name;
    Rows in;
    Rows out;
    std::string error;
  };
  // White space is trimmed at the ends and each inner run becomes one blank before keys are
  // compared, so " A  B" and "A B" are one key. That is why the last case fails: each quantity is
  // in range, but 2147483647 + 1 is not. The escaped item is 31 times two bytes, 62 in all, just
  // past the limit of 60. A row that breaks several rules reports only the first one, quantity
  // before quality before location.
  const Case cases[] = {
      {"empty", {}, {}, ""},
      {"sums one key",
       {{"T4_BAG", 3, 1, "Bank A"}, {"T4_BAG", 4, 1, "Bank A"}},
       {{"T4_BAG", 7, 1, "Bank A"}},
       ""},
      {"qualities stay apart",
       {{"T4_BAG", 3, 2, "Bank A"}, {"T4_BAG", 4, 3, "Bank A"}},
       {{"T4_BAG", 3, 2, "Bank A"}, {"T4_BAG", 4, 3, "Bank A"}},
       ""},
      {"white space",
       {{" T4_BAG\t", 1, 1, "  Bank \t A  "}, {"T4_BAG", 2, 1, "Bank A"}},
       {{"T4_BAG", 3, 1, "Bank A"}},
       ""},
      {"order: location, item, quality",
       {{"B", 1, 2, "Z"}, {"B", 1, 1, "Z"}, {"A", 1, 5, "Z"}, {"Z", 1, 1, "A"}},
       {{"Z", 1, 1, "A"}, {"A", 1, 5, "Z"}, {"B", 1, 1, "Z"}, {"B", 1, 2, "Z"}},
       ""},
      {"60-byte item, 120-byte location",
       {{id60, 2147483647, 5, loc120}},
       {{id60, 2147483647, 5, loc120}},
       ""},
      {"61-byte item", {{id61, 1, 1, "A"}}, {}, "item_id \"" + id61 + "\" doesn't parse"},
      {"blank item", {{" \t ", 1, 1, "A"}}, {}, "item_id \"\" doesn't parse"},
      {"escaped in the message",
       {{repeat("\"\x01", 31), 1, 1, "A"}},
       {},
       "item_id \"" + repeat("\\\"\\x01", 31) + "\" doesn't parse"},
      {"quantity 0", {{"X", 0, 1, "A"}}, {}, "X: quantity 0 out of range"},
      {"quantity too large",
       {{"X", 2147483648, 1, "A"}},
       {},
       "X: quantity 2147483648 out of range"},
      {"quality 0", {{"X", 1, 0, "A"}}, {}, "X: quality 0 out of range (1..5)"},
      {"quality 6", {{"X", 1, 6, "A"}}, {}, "X: quality 6 out of range (1..5)"},
      {"blank location", {{"X", 1, 1, " \n "}}, {}, "X: a bank and tab location is required"},
      {"121-byte location", {{"X", 1, 1, loc121}}, {}, "X: a bank and tab location is required"},
      {"checks in order", {{"X", 0, 9, ""}}, {}, "X: quantity 0 out of range"},
      {"first bad row wins",
       {{"X", 1, 9, "A"}, {"", 1, 1, "A"}},
       {},
       "X: quality 9 out of range (1..5)"},
      {"aggregate too large",
       {{"X", 2147483647, 1, " A  B"}, {"X", 1, 1, "A B"}},
       {},
       "X at A B: aggregate quantity out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty error in the table means the rows must be accepted.
    auto got = aggregateSnapshot(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Each row gets its own item ID and thus its own key, so n rows stay n rows after aggregation.
Rows distinctRows(std::size_t n) {
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back({"T" + std::to_string(i), 1, 1, "Bank"});
  return rows;
}

// The limit counts keys after summing, not input rows: 25,001 rows with one repeated key pass,
// while 25,001 different keys are refused.
TEST(AggregateSnapshot, AtMost25000Keys) {
  auto rows = distinctRows(25'000);
  rows.push_back({"T0", 5, 1, "Bank"});  // an existing key adds no row
  auto ok = aggregateSnapshot(rows);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 25'000u);
  auto tooMany = aggregateSnapshot(distinctRows(25'001));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "snapshot has 25001 rows; maximum is 25000");
}

// Takes the place of sleeping: it notes each requested pause and returns at once. The callback
// keeps a pointer to this object, so the object must be declared before the client that uses it.
struct Pauses {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> all;
  std::function<void(std::chrono::nanoseconds)> fn() {
    return [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      all.push_back(d);
    };
  }
};

// The first two rows differ only in blanks in the location, so they fold into one with quantity 2
// + 3 = 5. Three rows go in, and two rows at one location come out.
const Rows kRows = {
    {"T4_BAG", 2, 1, "Bank  A"}, {"T4_BAG", 3, 1, "Bank A"}, {"T5_SWORD", 1, 3, "Bank A"}};

TEST(SnapshotClient, UploadsTheAggregatedRows) {
  testing::DevServiceFixture dev;
  Pauses pauses;
  snapshotClient client{dev.url(), testing::kToken, "europe", nullptr, pauses.fn()};
  auto result = client.upload(kRows);
  ASSERT_FALSE(result.Err) << result.Err.message();
  EXPECT_TRUE(result.Reply.OK);
  EXPECT_EQ(result.Reply.Rows, 2);
  EXPECT_EQ(result.Reply.Locations, 1);
  EXPECT_TRUE(pauses.all.empty());

  httplib::Client admin(dev.url());
  auto bodies = nlohmann::json::parse(admin.Get("/admin/snapshots")->body);
  ASSERT_EQ(bodies.size(), 1u);
  const std::string expected =
      R"({"region":"europe","scope":"bank_overview","counts":[)"
      R"({"item_id":"T4_BAG","quantity":5,"quality":1,"location":"Bank A"},)"
      R"({"item_id":"T5_SWORD","quantity":1,"quality":3,"location":"Bank A"}]})";
  // Comparing parsed JSON ignores the order of members, so the exact text needs its own check
  // below.
  EXPECT_EQ(bodies[0], nlohmann::json::parse(expected));
  // Members in their order, compact.
  EXPECT_EQ(*encodeSnapshotPayload("europe", *aggregateSnapshot(kRows)), expected);
}

// An upload makes at most four attempts, with a pause before each of the last three. One service
// is shared by the cases, so each count must be used up by its own case, or the leftover faults
// would hit the next one.
TEST(SnapshotClient, RetriesOnlyServerFailuresAndLostReplies) {
  testing::DevServiceFixture dev;
  struct Case {
    const char* name;
    int status;  // injected fault, 0: none
    int count;
    std::string error;
    std::size_t pauses;
    bool transport;
  };
  const Case cases[] = {
      {"503 four times", 503, 4, "snapshot upload failed after retries: HTTP 503 (injected fault)",
       3, false},
      {"503 three times, then accepted", 503, 3, "", 3, false},
      {"400 is not retried", 400, 1, "HTTP 400: injected fault", 0, false},
      {"401 is not retried", 401, 1, "HTTP 401: injected fault", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev.fault({{"path", "/client/inventory/snapshot"}, {"status", c.status}, {"count", c.count}});
    Pauses pauses;
    snapshotClient client{dev.url(), testing::kToken, "west", nullptr, pauses.fn()};
    auto result = client.upload(kRows);
    EXPECT_EQ(result.Err.message(), c.error);
    EXPECT_EQ(result.Reply.OK, c.error.empty());
    EXPECT_EQ(errors::as<service::HTTPError>(result.Err), nullptr);  // plain errors only
    // The expected pauses are a prefix of this plan: a 503 case takes all three, a 400 or 401 case
    // takes none.
    const std::vector<std::chrono::nanoseconds> expected = {1s, 4s, 9s};
    EXPECT_EQ(pauses.all,
              std::vector<std::chrono::nanoseconds>(expected.begin(), expected.begin() + c.pauses));
  }

  // No reply at all: retried, and the transport error stays reachable.
  Pauses pauses;
  // Nothing answers on this port, so each attempt fails before there is a status to judge.
  snapshotClient closed{"http://127.0.0.1:" + std::to_string(ardvale::testing::closedPort()),
                        testing::kToken, "west", nullptr, pauses.fn()};
  auto result = closed.upload(kRows);
  EXPECT_TRUE(result.Err.message().starts_with("snapshot upload failed after retries: "));
  EXPECT_NE(errors::as<service::TransportError>(result.Err), nullptr);
  EXPECT_EQ(pauses.all.size(), 3u);
}

// Status 200 alone is not success: the body must parse and say ok. Text after the first JSON value
// is tolerated, as the last case shows.
TEST(SnapshotClient, RepliesOf200) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // a prefix
    bool ok;
  };
  const Case cases[] = {
      {"ok false", R"({"ok":false,"error":"bank closed"})",
       "server did not accept the snapshot: bank closed", false},
      {"not JSON", "<html>", "bad server reply: ", false},
      {"ok", R"({"ok":true,"rows":4} trailing)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ardvale::testing::TestServer server(
        [&](const auto&, auto& res) { res.set_content(c.body, "application/json"); });
    Pauses pauses;
    snapshotClient client{server.url(), "av_t", "west", nullptr, pauses.fn()};
    auto result = client.upload(kRows);
    EXPECT_TRUE(result.Err.message().starts_with(c.error)) << result.Err.message();
    // Needed beside the prefix check, since an empty prefix matches any message and would let an
    // unexpected error pass.
    EXPECT_EQ(!result.Err, c.error.empty());
    EXPECT_EQ(result.Reply.OK, c.ok);
    // A refused or unreadable reply is final: one request and no pause, unlike a 503.
    EXPECT_EQ(server.seen().size(), 1u);
    EXPECT_TRUE(pauses.all.empty());
  }
}

TEST(SnapshotClient, RefusesBadRowsAndBigBodiesWithoutSending) {
  ardvale::testing::TestServer server(
      [](const auto&, auto& res) { res.set_content("{\"ok\":true}", "application/json"); });
  snapshotClient client{server.url(), "av_t", "west", nullptr, [](auto) {}};

  EXPECT_EQ(client.upload({{"X", 1, 7, "A"}}).Err.message(), "X: quality 7 out of range (1..5)");

  // '<' is written as six bytes, so 25,000 rows of long locations pass 8 MiB.
  Rows big;
  // The locations alone come to 25,000 x 120 x 6 = 18,000,000 bytes, above 8,388,608. Row count
  // and location length are both just within their limits, so it is the size check that refuses.
  // Unescaped, the same rows would fit.
  for (int i = 0; i < 25'000; ++i) {
    big.push_back({"T" + std::to_string(i), 1, 1, std::string(120, '<')});
  }
  auto result = client.upload(big);
  EXPECT_TRUE(result.Err.message().starts_with("snapshot is "));
  EXPECT_TRUE(result.Err.message().ends_with(" bytes; maximum is 8388608"));
  // Covers both uploads above: neither the bad row nor the large body reached the server.
  EXPECT_TRUE(server.seen().empty());
}

// An upload that blocks until the test lets it finish.
struct GatedUploads {
  // Guards the two fields below. One condition variable serves both the test waiting for a start
  // and the worker waiting for the gate, so changes are announced to all waiters.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> started;  // regions, in order
  bool open = false;

  // The reply's row count is the number of rows in the job, which lets a test tell from a result
  // which job produced it.
  snapshotUpload fn() {
    return [this](const snapshotJob& job) {
      std::unique_lock lock(mu);
      started.push_back(job.Region);
      changed.notify_all();
      // Waiting gives up the lock, so the test can still read the started list and open the gate.
      // Once open, the gate stays open and later uploads pass straight through.
      changed.wait(lock, [&] { return open; });
      return snapshotUploadResult{{true, static_cast<std::int64_t>(job.Counts.size()), 1, ""},
                                  Error()};
    };
  }
  void waitStarted(std::size_t n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return started.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
};

// While one upload runs there is a single waiting place, and each new job replaces the one in it.
// The queue has room for four results, so an upload that should have been dropped would show up as
// an extra result.
TEST(SnapshotSerialiser, OnlyTheNewestWaitingJobFollowsTheRunningOne) {
  GatedUploads uploads;
  auto results = std::make_shared<snapshotResults>(4);
  auto serialiser = newSnapshotSerialiser(uploads.fn(), results);

  serialiser->submit("first", kRows);
  // Without this wait the first job might still be in the waiting place and be replaced by the
  // second.
  uploads.waitStarted(1);
  serialiser->submit("second", kRows);
  serialiser->submit("third", kRows);
  serialiser->submit("fourth", {kRows[0]});
  uploads.release();

  // One deadline covers both receives, so a missing result fails the test instead of hanging it.
  auto ctx = Context::background().withTimeout(10s);
  auto one = results->receive(ctx);
  auto two = results->receive(ctx);
  ASSERT_TRUE(one && two);
  // Three rows identify the first job, one row the fourth.
  EXPECT_EQ(one->Reply.Rows, 3);
  EXPECT_EQ(two->Reply.Rows, 1);
  serialiser.reset();  // stops and joins the worker
  // Read without the lock, which is fine only because the worker has been joined by now.
  EXPECT_EQ(uploads.started, (std::vector<std::string>{"first", "fourth"}));
  EXPECT_EQ(results->size(), 0u);
}

// Nobody receives here, so the first result fills the queue of one and the second finds no room.
// Stopping must end that wait, or the join would never return.
TEST(SnapshotSerialiser, StopDropsAResultThatFindsNoRoom) {
  GatedUploads uploads;
  // Opened before any job is submitted, so the uploads finish at once and only the result queue
  // can hold the worker up.
  uploads.release();
  auto results = std::make_shared<snapshotResults>(1);
  auto serialiser = newSnapshotSerialiser(uploads.fn(), results);
  serialiser->submit("a", kRows);
  // The first job must have left the waiting place before the second is submitted, or it would be
  // replaced and produce no result.
  uploads.waitStarted(1);
  serialiser->submit("b", kRows);
  uploads.waitStarted(2);  // the worker now waits for room for the second result
  serialiser->stop();
  serialiser.reset();
  EXPECT_EQ(results->size(), 1u);
}

}  // namespace
}  // namespace ardvale::delivery
