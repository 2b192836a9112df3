/*
 * Drives a running delivery queue against a real temporary folder and a local service, then
 * compares what the observer reported with what the folder holds and what the service received.
 * Batches enter by files written straight into the folder or by enqueue, and the queue's worker
 * picks them up concurrently, so the tests wait for a matching report before they check results
 * that depend on it. A gate function decides per region whether a batch may go, which lets a test
 * keep files queued while it looks at counts. An injected clock, sleep or file removal makes ages,
 * waits and failures exact where the real ones would vary.
 */
#include "delivery/market_queue.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/json.h"
#include "delivery/queue_fixture.h"
#include "platform/path_text.h"
#include "service/http_error.h"
#include "service/test_server.h"
#include "support/environment.h"

namespace ardvale::delivery {
namespace {

using namespace std::chrono_literals;
using testing::DevServiceFixture;
using testing::Reports;
namespace fs = std::filesystem;

// The mask keeps the nine owner, group and other bits, so a set-group or sticky bit inherited from
// the parent folder can't upset a comparison with 0700 or 0600.
unsigned modeOf(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

// 2026-12-16T07:00:00.123456789Z: a fraction with nine digits keeps the
// length of every encoded batch the same.
const SysTime kNow =
    SysTime(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::December / 16)
                .time_since_epoch()) +
    7h + 123456789ns;

// Gives the same text the queue itself writes, so its length can also be used to predict file
// sizes. The encoder's result is dereferenced unchecked: pass orders it accepts, that is, valid
// JSON texts.
std::string batchText(const std::string& id, SysTime captured, std::vector<std::string> orders,
                      const std::string& region = "west") {
  return *encodeQueuedBatch({id, region, captured, std::move(orders)});
}

// Binary mode keeps the byte count equal to text.size() on Windows too, which the size tests rely
// on. The temporary stream closes at the end of the statement, so the content has been handed to
// the system before the function returns.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Zero padding to 20 digits makes text order equal number order: name(2, "c") is
// "00000000000000000002-c.json" and sorts before name(10, "a"). With equal numbers the identifier
// decides.
std::string name(int order, const std::string& id) {
  return fmt::format("{:020d}-{}.json", order, id);
}

// The false in the pair means the region may not go. Batches then stay in the folder as held, and
// the counts can be checked without a delivery changing them; the empty config is not used to send
// anything.
deliveryConfig holdEverything() {
  return [](const std::string&) { return std::pair{config::Config{}, false}; };
}

// Declaration order matters: dir is built from tmp, and a queue made in a test body is destroyed
// before these members, so its worker can't report into a dead observer or work in a removed
// folder.
struct QueueTest : ::testing::Test {
  ardvale::testing::TempDir tmp;
  fs::path dir = tmp.path() / "ardvale" / "market-queue";
  DevServiceFixture dev;
  Reports reports;
  void SetUp() override { fs::create_directories(dir); }
};

// Numbers and identifiers disagree on purpose: c, a, b is the order of the numbers 2, 3, 4, while
// sorting by identifier would give a, b, c.
TEST_F(QueueTest, LeftoverFilesGoOutAtOnceOldestNameFirst) {
  auto now = std::chrono::system_clock::now();
  writeFile(dir / name(2, "c"), batchText("c", now - 60s, {"{\"n\":1}"}));
  writeFile(dir / name(3, "a"), batchText("a", now - 60s, {"{\"n\":2}", "{\"n\":3}"}));
  writeFile(dir / name(4, "b"), batchText("b", now - 60s, {"{\"n\":4}"}));
  // Has the lowest number but is 20 minutes old, past the 900 s that a batch may wait, so it must
  // be dropped and must not appear among the deliveries.
  writeFile(dir / name(1, "old"), batchText("old", now - 20min, {"{}", "{}", "{}", "{}"}));

  // The idle timer stays at 30 s: only the start-up wake can explain delivery.
  auto queue = newMarketDeliveryQueue(dev.allow(), reports.observer(), {.dir = dir});
  ASSERT_TRUE(reports.waitFor(testing::emptied));

  EXPECT_EQ(dev.deliveredIDs(), (std::vector<std::string>{"c", "a", "b"}));
  auto all = reports.all();
  ASSERT_EQ(testing::deliveries(all), 3);
  EXPECT_TRUE(all[0].Reply.OK);
  // The second delivery is "a" with its two orders. Once it is gone just "b" is left, hence one
  // batch with one observation in the same report.
  EXPECT_EQ(all[1].Reply.Applied, 2);
  EXPECT_EQ(all[1].QueuedBatches, 1);
  EXPECT_EQ(all[1].QueuedObservations, 1);
  const auto& last = all.back();
  EXPECT_EQ(last.QueuedBatches, 0);
  EXPECT_EQ(last.QueuedObservations, 0);
  EXPECT_EQ(last.DroppedBatches, 1);
  EXPECT_EQ(last.DroppedObservations, 4);
  // The last report comes from a pass that delivered nothing, and still carries the drop counts:
  // the one old batch with its four orders.
  EXPECT_EQ(last.Reply.Applied, 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

// The number in the file name plays no part in a batch's age. Three batches are dropped here:
// "undated" with one order, "null-time" with two and "late" with two, which makes five
// observations.
TEST_F(QueueTest, FreshnessIsJudgedByCapturedAt) {
  // A missing or null time still parses as a batch, but one without a time counts as too old. It
  // is dropped and counted, not renamed as invalid.
  writeFile(dir / name(1, "undated"), R"({"batch_id":"undated","region":"west","orders":[{}]})");
  writeFile(dir / name(1, "null-time"),
            R"({"batch_id":"null-time","region":"west","captured_at":null,"orders":[{},{}]})");
  writeFile(dir / name(2, "late"), batchText("late", kNow - 901s, {"{}", "{}"}));
  // The limit is inclusive: exactly 900 s old still goes out, one second more does not. A time
  // ahead of the clock, as in "future", is no reason to drop a batch.
  writeFile(dir / name(3, "edge"), batchText("edge", kNow - 900s, {"{}"}));
  writeFile(dir / name(4, "future"), batchText("future", kNow + 1h, {"{}"}));

  auto queue = newMarketDeliveryQueue(dev.allow(), reports.observer(),
                                      {.dir = dir, .now = [] { return kNow; }});
  ASSERT_TRUE(reports.waitFor(testing::emptied));

  EXPECT_EQ(dev.deliveredIDs(), (std::vector<std::string>{"edge", "future"}));
  auto all = reports.all();
  EXPECT_EQ(all.back().DroppedBatches, 3);
  EXPECT_EQ(all.back().DroppedObservations, 5);
  // A default time marks a report without a delivery, which other tests use to tell the two kinds
  // apart. The first report is a delivery and is stamped by the injected clock.
  EXPECT_EQ(all.back().DeliveredAt, SysTime{});
  EXPECT_EQ(all.front().DeliveredAt, kNow);
}

// Unlike a missing or null time, an empty or unreadable one makes the whole file invalid. The
// renamed files keep their exact text, and the good batch behind them in name order still goes
// out.
TEST_F(QueueTest, FilesThatAreNotBatchesAreRenamedInvalid) {
  auto now = std::chrono::system_clock::now();
  const std::vector<std::pair<std::string, std::string>> bad = {
      {name(1, "empty-object"), "{}"},
      {name(2, "no-region"), R"({"batch_id":"x","orders":[{}]})"},
      {name(3, "no-id"), R"({"region":"west","orders":[{}]})"},
      {name(4, "bad-time"), R"({"batch_id":"x","region":"west","captured_at":"yesterday"})"},
      {name(4, "empty-time"), R"({"batch_id":"x","region":"west","captured_at":"","orders":[{}]})"},
      {name(5, "array"), "[1,2]"},
      {name(6, "garbage"), "not json at all"},
      {name(7, "orders-object"), R"({"batch_id":"x","region":"west","orders":{}})"},
  };
  for (const auto& [file, text] : bad) writeFile(dir / file, text);
  writeFile(dir / name(9, "good"), batchText("good", now, {"{}"}));
  // A folder with a queued file's name and an unfinished ".tmp" file are neither batches nor
  // invalid files. They must stay untouched and must not keep the queue from being reported empty.
  fs::create_directory(dir / name(0, "folder"));
  writeFile(dir / (name(8, "interrupted") + ".tmp"), "{\"batch_id\":");

  auto queue = newMarketDeliveryQueue(dev.allow(), reports.observer(), {.dir = dir});
  ASSERT_TRUE(reports.waitFor(testing::emptied));

  EXPECT_EQ(dev.deliveredIDs(), std::vector<std::string>{"good"});
  for (const auto& [file, text] : bad) {
    EXPECT_FALSE(fs::exists(dir / file)) << file;
    EXPECT_EQ(ardvale::testing::readFile(platform::utf8FromPath(dir / (file + ".invalid"))), text)
        << file;
  }
  EXPECT_TRUE(fs::is_directory(dir / name(0, "folder")));
  EXPECT_TRUE(fs::exists(dir / (name(8, "interrupted") + ".tmp")));
}

// The folder holds at most 50 MiB of ".json" files; the oldest go first.
TEST_F(QueueTest, SizeBoundCountsJsonFilesOnly) {
  const std::vector<std::string> orders = {"{\"a\":1}", "{\"b\":2}"};
  // The queue gives a batch a 36-character identifier, so 36 x's with the same region, clock and
  // orders yield exactly the size of the file that enqueue will write.
  const auto enqueuedSize = batchText(std::string(36, 'x'), kNow, orders).size();
  const std::int64_t limit = 52'428'800;

  // With 0 the folder ends exactly at the limit and both files stay; with 1 it is a single byte
  // too big and the older filler has to go.
  for (std::int64_t over : {0, 1}) {
    SCOPED_TRACE(fmt::format("{} byte(s) over", over));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Fresh for each round, so that reports of the first round can't satisfy the wait of the
    // second.
    Reports seen;
    // Older filler that brings the total to the limit plus `over`.
    std::string filler = batchText("filler", kNow - 1min, {"1", "2", "\"\""});
    // The filler measured above already contains the two quotes of its empty string. Each x put
    // between them adds one byte, because it needs no escape, so pad is just the number of bytes
    // still missing.
    const auto pad = limit + over - static_cast<std::int64_t>(enqueuedSize + filler.size());
    filler = batchText("filler", kNow - 1min, {"1", "2", "\"" + std::string(pad, 'x') + "\""});
    writeFile(dir / name(1, "filler"), filler);
    // Files that never count towards the bound.
    writeFile(dir / (name(0, "big") + ".invalid"), std::string(10 << 20, ' '));
    // Either of these 10 MiB files would push the folder far over the limit if it counted, and the
    // filler would then vanish even in the round with 0 bytes over.
    writeFile(dir / (name(0, "big") + ".tmp"), std::string(10 << 20, ' '));

    auto queue = newMarketDeliveryQueue(holdEverything(), seen.observer(),
                                        {.dir = dir, .now = [] { return kNow; }});
    // An Error converts to true when something failed, so ASSERT_FALSE means the enqueue
    // succeeded.
    ASSERT_FALSE(queue->enqueue("west", orders));

    // Checked without waiting for a report: the bound is applied before enqueue returns, not left
    // to the worker's next pass.
    EXPECT_EQ(fs::exists(dir / name(1, "filler")), over == 0);
    // The start-up pass may report what it saw before the enqueue after the
    // enqueue's own report; a later pass reports the folder as it is, every
    // batch in it held.
    const auto settled = [over](const auto& report) {
      return report.QueuedBatches == (over ? 1 : 2) && report.DroppedBatches == (over ? 1 : 0) &&
             report.HeldBatches == report.QueuedBatches;
    };
    ASSERT_TRUE(seen.waitFor([&](const auto& all) { return !all.empty() && settled(all.back()); },
                             120s));  // each pass parses the 50 MiB filler: slow under sanitizers
    auto last = seen.all().back();
    // The filler holds three orders and the new batch two. One byte over drops 3 and leaves 2;
    // otherwise nothing is dropped and 3 + 2 = 5 stay.
    EXPECT_EQ(last.DroppedObservations, over ? 3 : 0);
    EXPECT_EQ(last.QueuedObservations, over ? 2 : 5);
    EXPECT_FALSE(last.Error);
    EXPECT_TRUE(fs::exists(dir / (name(0, "big") + ".invalid")));
  }
}

// The one order is already over the limit by its two quotes. Enqueue still returns no error; the
// loss shows in the drop counts, and the batch doesn't stay behind as an oversized file.
TEST_F(QueueTest, SingleBatchOverTheBoundIsDeletedRightAway) {
  auto queue = newMarketDeliveryQueue(holdEverything(), reports.observer(), {.dir = dir});
  std::string huge = "\"" + std::string(52'428'800, 'x') + "\"";
  ASSERT_FALSE(queue->enqueue("west", {huge}));
  ASSERT_TRUE(reports.waitFor([](const auto& all) {
    return !all.empty() && all.back().DroppedBatches == 1 && all.back().QueuedBatches == 0;
  }));
  EXPECT_EQ(reports.all().back().DroppedObservations, 1);
}

// Batch after batch pushes the folder over the bound: what stays is always
// the newest files that fit, and the counts add up to what was dropped.
TEST_F(QueueTest, BoundAndCountsHoldOverManyEnqueues) {
  const std::int64_t limit = 52'428'800;
  // One record per file the folder has been given, kept by the test so that it can work out the
  // expected result without asking the queue.
  struct written {
    std::int64_t size;
    std::int64_t orders;
  };
  std::vector<written> files;  // in name order, oldest first
  // Five files of about 10 MB stay just under the limit, so nothing is dropped before the first
  // enqueue. File i has i + 1 short orders and the long one, hence i + 2. Numbers 0 to 4 sort
  // before the clock-based names of enqueued batches.
  for (int i = 0; i < 5; ++i) {
    std::vector<std::string> orders(i + 1, "1");
    orders.push_back("\"" + std::string(10'000'000, 'f') + "\"");
    std::string text = batchText(fmt::format("filler{}", i), kNow - 1min, orders);
    writeFile(dir / name(i, "filler"), text);
    files.push_back({static_cast<std::int64_t>(text.size()), i + 2});
  }
  // Moves on by a microsecond per call, so successive batches get different, rising names and
  // "oldest" is well defined. Atomic because the worker may read the clock while this thread
  // enqueues.
  std::atomic<int> tick{0};
  auto clock = [&] { return kNow + std::chrono::microseconds(++tick); };
  auto queue =
      newMarketDeliveryQueue(holdEverything(), reports.observer(), {.dir = dir, .now = clock});
  for (int i = 0; i < 12; ++i) {
    // The number of orders varies from file to file, so that counting the wrong files would give a
    // wrong observation total even if the number of files were right.
    std::vector<std::string> orders(i % 4 + 1, "{\"n\":1}");
    orders.push_back("\"" + std::string(1'500'000, 'e') + "\"");
    ASSERT_FALSE(queue->enqueue("west", orders));
    // As long as the file just written: identifiers have a fixed length, and
    // whole microseconds added to kNow keep a nine-digit fraction.
    auto text = batchText(std::string(36, 'x'), kNow, orders);
    files.push_back(
        {static_cast<std::int64_t>(text.size()), static_cast<std::int64_t>(orders.size())});
  }

  // Oldest first until what remains fits, as after every single enqueue.
  std::int64_t total = 0, dropped = 0, droppedOrders = 0, keptOrders = 0;
  for (const auto& f : files) total += f.size;
  std::size_t first = 0;
  // Five fillers and twelve batches of about 1.5 MB make some 68 MB. Dropping the first filler
  // leaves 58 MB, the second 48 MB, which fits: two batches with 2 + 3 = 5 orders dropped, 15
  // files kept.
  for (; total > limit; ++first) {
    total -= files[first].size;
    dropped += 1;
    droppedOrders += files[first].orders;
  }
  for (std::size_t i = first; i < files.size(); ++i) keptOrders += files[i].orders;
  // Guards the test itself: with changed sizes that no longer pass the limit, the checks below
  // would hold without proving anything.
  ASSERT_GT(dropped, 0);

  const auto kept = static_cast<std::int64_t>(files.size()) - dropped;
  // Asks for a pass after the last enqueue, so that a report with the final folder and the final
  // drop counts is sure to follow instead of waiting for the idle timer.
  queue->signal();
  ASSERT_TRUE(reports.waitFor(
      [&](const auto& all) {
        return !all.empty() && all.back().DroppedBatches == dropped &&
               all.back().QueuedBatches == kept;
      },
      120s));
  auto last = reports.all().back();
  EXPECT_EQ(last.DroppedObservations, droppedOrders);
  EXPECT_EQ(last.QueuedObservations, keptOrders);
  // Sums the folder without filtering names, so a leftover temporary or renamed file would show up
  // as a difference too.
  std::int64_t onDisk = 0;
  for (const auto& item : fs::directory_iterator(dir)) {
    onDisk += static_cast<std::int64_t>(item.file_size());
  }
  EXPECT_EQ(onDisk, total);
}

// Someone else adds, deletes and rewrites queue files; the next pass reports
// the folder as it now is.
TEST_F(QueueTest, ChangesBehindItsBackShowInTheNextPass) {
  auto now = std::chrono::system_clock::now();
  writeFile(dir / name(1, "a"), batchText("a", now, {"{}"}));
  writeFile(dir / name(2, "b"), batchText("b", now, {"{}", "{}"}));
  writeFile(dir / name(3, "c"), batchText("c", now, {"{}", "{}", "{}"}));
  auto queue = newMarketDeliveryQueue(holdEverything(), reports.observer(), {.dir = dir});
  ASSERT_TRUE(reports.waitFor(
      [](const auto& all) { return !all.empty() && all.back().QueuedObservations == 6; }));
  // Reports are appended, so this count is also the index of the first report that comes
  // afterwards.
  const auto before = reports.all().size();

  // Covers the three kinds of change at once: "a" disappears, "b" grows from two orders to four
  // and "d" is new with five. Untouched "c" keeps its three, which gives 3 + 4 + 5.
  fs::remove(dir / name(1, "a"));
  writeFile(dir / name(2, "b"), batchText("b", now, {"{}", "{}", "{}", "{}"}));
  writeFile(dir / name(4, "d"), batchText("d", now, {"{}", "{}", "{}", "{}", "{}"}));
  queue->signal();
  ASSERT_TRUE(reports.waitFor([&](const auto& all) { return all.size() > before; }));
  // Takes the report at that index and not the latest one: the very next pass has to show the
  // changes, not some later one.
  auto next = reports.all()[before];
  EXPECT_EQ(next.QueuedBatches, 3);
  EXPECT_EQ(next.QueuedObservations, 3 + 4 + 5);
}

TEST_F(QueueTest, EnqueueWritesOneOwnerOnlyFile) {
  // Two parent folders are missing as well, and SetUp doesn't create this path, so the queue has
  // to make the whole chain by itself.
  auto nested = tmp.path() / "a" / "b" / "market-queue";
  auto queue = newMarketDeliveryQueue(holdEverything(), reports.observer(),
                                      {.dir = nested, .now = [] { return kNow; }});

  EXPECT_EQ(queue->enqueue("west", {}).message(), "market batch is empty");
  EXPECT_TRUE(queue->enqueue("west", {"{\"ok\":1}", "{nope"}));
  // An empty batch and one with a broken order are refused before the disk is touched: not even
  // the folder is made. One bad order refuses the whole batch.
  EXPECT_FALSE(fs::exists(nested));

  std::vector<std::string> orders = {"{ \"Id\" : 7,\n \"Price\": 5 }", "[1, 2]"};
  ASSERT_FALSE(queue->enqueue("europe", orders));
  orders[0] = "{}";  // later changes by the caller don't reach the file

  std::vector<fs::path> files(fs::directory_iterator(nested), {});
  ASSERT_EQ(files.size(), 1u);
  // Modes are compared just where the file system keeps them. The folder needs its execute bit to
  // be entered, hence 0700 against 0600 for the file.
  if (test::filesHaveModes()) {
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(files[0]), 0600u);
  }

  // The name is the capture time as 20 digits, then a version 4 UUID in lower case. The second
  // group is compared with batch_id below, so the name and the content must carry the same
  // identifier.
  const std::string file = platform::utf8FromPath(files[0].filename());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      file, m,
      std::regex(
          R"((\d{20})-([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\.json)")))
      << file;
  // Nanoseconds since 1970: 1,797,404,400 s up to 2026-12-16T07:00:00Z followed by the fraction
  // 123456789, with one leading zero to reach 20 digits.
  EXPECT_EQ(m[1].str(), "01797404400123456789");
  EXPECT_EQ(ardvale::testing::readFile(platform::utf8FromPath(files[0])),
            R"({"batch_id":")" + m[2].str() +
                R"(","region":"europe","captured_at":"2026-12-16T07:00:00.123456789Z",)"
                R"("orders":[{"Id":7,"Price":5},[1,2]]})");

  // A folder removed between batches is made again for the next one. Windows
  // refuses to remove a folder while the queue's worker looks into it, so the
  // removal is tried until the worker is done.
  std::error_code removed;
  // Gives up after 500 tries of 10 ms, about five seconds. The overload with an error code doesn't
  // throw and clears the code on success, so the value after the loop belongs to the last try.
  for (int attempt = 0; attempt < 500; ++attempt) {
    fs::remove_all(tmp.path() / "a", removed);
    if (!removed) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(removed) << removed.message();
  ASSERT_FALSE(queue->enqueue("europe", {"{}"}));
  ASSERT_TRUE(fs::is_directory(nested));
  if (test::filesHaveModes()) {
    EXPECT_EQ(modeOf(nested), 0700u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
}

// The fixed clock gives the four names the same number, so the identifier is the part left to sort
// by.
TEST_F(QueueTest, BatchesOfTheSameInstantGoInIdentifierOrder) {
  std::atomic<bool> open{false};
  auto allow = dev.allow();
  auto gate = [&](const std::string& region) {
    auto answer = allow(region);
    // Keeps the usable config and replaces just the permission. The flag is atomic because the
    // worker calls the gate while this thread opens it.
    answer.second = open.load();
    return answer;
  };
  auto queue =
      newMarketDeliveryQueue(gate, reports.observer(), {.dir = dir, .now = [] { return kNow; }});
  // The gate is still closed, so the four files are in place before the first one goes. With an
  // open gate an early batch could leave before one with a smaller identifier exists.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(queue->enqueue("west", {"{}"}));
  open = true;
  queue->signal();
  // Wait for the deliveries themselves: the start-up pass may already have
  // reported an empty queue before the batches were enqueued.
  ASSERT_TRUE(reports.waitFor([](const auto& all) { return testing::deliveries(all) == 4; }));
  auto ids = dev.deliveredIDs();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

// Records the back-off waits instead of sleeping through them.
struct RecordedSleeps {
  // Guards waits, which the queue's worker fills while the test reads a copy through all().
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  // The function captures this, so the object has to outlive the queue; the tests declare it
  // first.
  std::function<bool(const Context&, std::chrono::nanoseconds)> fn() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      // True means the wait ran its full length and the queue may try again at once; false means
      // it was cut short by a stop.
      return !ctx.cancelled();
    };
  }
  std::vector<std::chrono::nanoseconds> all() {
    std::lock_guard lock(mu);
    return waits;
  }
};

// The jitter only adds, up to a quarter of the base: a base of 4 s may become anything from 4 to 5
// s.
void expectWaitWithin(std::chrono::nanoseconds wait, std::chrono::nanoseconds base) {
  EXPECT_GE(wait, base);
  EXPECT_LE(wait, base + base / 4);
}

TEST_F(QueueTest, FailuresBackOffDoublingWithJitter) {
  RecordedSleeps sleeps;
  // Seven attempts fail and the eighth gets through, so one delivery arrives after seven recorded
  // waits.
  dev.fault({{"path", "/client/v2/market"}, {"status", 500}, {"count", 7}});
  auto queue = newMarketDeliveryQueue(dev.allow(), reports.observer(),
                                      {.dir = dir, .idleInterval = 5ms, .sleep = sleeps.fn()});
  ASSERT_FALSE(queue->enqueue("west", {"{}"}));
  ASSERT_TRUE(reports.waitFor([](const auto& all) { return testing::deliveries(all) == 1; }));

  auto waits = sleeps.all();
  ASSERT_EQ(waits.size(), 7u);
  // Doubles from 1 s and is capped at 32 s, which is why the last two are equal.
  const std::chrono::nanoseconds bases[] = {1s, 2s, 4s, 8s, 16s, 32s, 32s};
  for (std::size_t i = 0; i < waits.size(); ++i) expectWaitWithin(waits[i], bases[i]);

  auto failed = testing::failures(reports.all());
  ASSERT_EQ(failed.size(), 7u);
  for (const auto& report : failed) {
    const auto* refusal = errors::as<service::HTTPError>(report.Error);
    ASSERT_NE(refusal, nullptr) << report.Error.message();
    EXPECT_EQ(refusal->Status, 500);
    // A failed attempt leaves the file in place and still counts it as queued.
    EXPECT_EQ(report.QueuedBatches, 1);
  }

  // A delivery resets the back-off.
  dev.fault({{"path", "/client/v2/market"}, {"status", 503}, {"retry_after", "120"}, {"count", 1}});
  // Used up after the 503, so the second batch fails twice and is then delivered, adding waits 7
  // and 8 to the seven before.
  dev.fault({{"path", "/client/v2/market"}, {"status", 502}, {"count", 1}});
  ASSERT_FALSE(queue->enqueue("west", {"{}"}));
  ASSERT_TRUE(reports.waitFor([](const auto& all) { return testing::deliveries(all) == 2; }));
  waits = sleeps.all();
  ASSERT_EQ(waits.size(), 9u);
  // The jitter applies to the server's time too, giving 120 to 150 s. The 2 s that follow show two
  // things: the earlier delivery reset the series, and the 503 took the 1 s step although its wait
  // was replaced.
  expectWaitWithin(waits[7], 120s);  // Retry-After instead of the back-off
  expectWaitWithin(waits[8], 2s);    // the back-off still moved on
}

// A reply cut off after its headers is a bad reply, not a lost connection;
// like any failure but a refused account it leaves the batch queued for the
// next attempt.
TEST_F(QueueTest, ReplyCutOffKeepsTheBatchForTheNextAttempt) {
  RecordedSleeps sleeps;
  dev.fault({{"path", "/client/v2/market"}, {"drop", true}, {"count", 1}});
  auto queue = newMarketDeliveryQueue(dev.allow(), reports.observer(),
                                      {.dir = dir, .idleInterval = 5ms, .sleep = sleeps.fn()});
  ASSERT_FALSE(queue->enqueue("west", {"{}"}));
  ASSERT_TRUE(reports.waitFor([](const auto& all) { return testing::deliveries(all) == 1; }));

  auto failed = testing::failures(reports.all());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].Error.message().starts_with("bad server reply: "))
      << failed[0].Error.message();
  // Callers tell the two failures apart by type, so a reply broken off midway must not look like a
  // connection that failed or was cancelled.
  EXPECT_EQ(errors::as<service::TransportError>(failed[0].Error), nullptr);
  EXPECT_EQ(failed[0].QueuedBatches, 1);
  // The bad reply costs one ordinary back-off wait, after which the same batch is sent again and
  // accepted.
  EXPECT_EQ(sleeps.all().size(), 1u);
  EXPECT_EQ(dev.deliveredIDs().size(), 1u);
}

// What the service receives, byte for byte: members in their order, no white
// space, the orders compacted.
TEST_F(QueueTest, DeliveredBodyIsCompactWithMembersInOrder) {
  auto queue = newMarketDeliveryQueue(dev.allow(), reports.observer(),
                                      {.dir = dir, .now = [] { return kNow; }});
  // Orders go out as queued, only compacted: their escapes, number forms and
  // member order are the capture's, not those of a parse and a fresh write.
  ASSERT_FALSE(queue->enqueue(
      "europe", {"{ \"Id\" : 7,\n \"Price\": 5 }", "[1, 2]",
                 R"({"Name":"a\u003cb","Price":1.50,"Big":12345678901234567890123,"A":1e2})"}));
  ASSERT_TRUE(reports.waitFor([](const auto& all) { return testing::deliveries(all) == 1; }));

  auto received = dev.marketRaw();
  ASSERT_EQ(received.size(), 1u);
  const std::string id = dev.deliveredIDs().at(0);
  // Compared with the queued file, the body gains client_version and its time is cut to whole
  // seconds: ".123456789Z" becomes "Z". The escape, 1.50, 1e2 and the 23-digit number would not
  // all survive being parsed and written anew, so they show that the order text is passed through.
  EXPECT_EQ(received[0],
            R"({"batch_id":")" + id +
                R"(","client_version":"0.64.0","region":"europe",)"
                R"("captured_at":"2026-12-16T07:00:00Z","orders":[{"Id":7,"Price":5},[1,2],)"
                R"({"Name":"a\u003cb","Price":1.50,"Big":12345678901234567890123,"A":1e2}]})");
}

// Refusal covers both 401 and 403. Unlike other failures it ends the attempts of that queue, while
// enqueue goes on storing batches for a later one.
TEST_F(QueueTest, RefusedAccountStopsDeliveryUntilANewQueue) {
  struct Case {
    const char* name;
    const char* token;
    int status;
  };
  const Case cases[] = {{"unknown token", "av_not_known", 401},
                        {"forbidden", testing::kToken, 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    Reports seen;
    // The unknown token is turned down by the service itself; a known one needs a planted 403. It
    // is used up by one request, so the second queue of that round gets through.
    if (c.status == 403) {
      dev.fault({{"path", "/client/v2/market"}, {"status", 403}, {"count", 1}});
    }
    // The service is shared by both rounds, so deliveries are counted from here and not from zero.
    auto before = dev.deliveredIDs().size();
    {
      auto queue = newMarketDeliveryQueue(dev.allow(c.token), seen.observer(),
                                          {.dir = dir, .idleInterval = 5ms});
      ASSERT_FALSE(queue->enqueue("west", {"{}"}));
      ASSERT_TRUE(seen.waitFor([](const auto& all) { return !testing::failures(all).empty(); }));
      const auto reportsSoFar = seen.all().size();
      const auto* refusal = errors::as<service::HTTPError>(testing::failures(seen.all())[0].Error);
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->Status, c.status);

      // Would normally wake the worker. It must still be accepted and written, but lead to no
      // attempt and no report.
      ASSERT_FALSE(queue->enqueue("west", {"{}"}));
      std::this_thread::sleep_for(100ms);  // twenty idle ticks
      EXPECT_EQ(seen.all().size(), reportsSoFar);
      // Nothing was lost by the refusal: the refused batch and the one added afterwards both wait
      // in the folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 2);
      queue->stop();
    }
    Reports later;
    // The refusal isn't remembered on disk. A new queue on the same folder, here with an accepted
    // token, sends both files. The first queue ended with the inner block, so two never work on
    // the folder at once.
    auto queue = newMarketDeliveryQueue(dev.allow(), later.observer(), {.dir = dir});
    ASSERT_TRUE(later.waitFor(testing::emptied));
    EXPECT_EQ(dev.deliveredIDs().size(), before + 2);
  }
}

// Stop is tried in the two places where the worker can be stuck for long: waiting after a failure
// and waiting for a reply.
TEST_F(QueueTest, StopEndsWaitsAndUploadsPromptly) {
  std::atomic<bool> release{false};
  std::atomic<int> arrived{0};
  ardvale::testing::TestServer slow([&](const auto&, auto& res) {
    ++arrived;
    // Holds the reply until the test lets go, but for 30 s at most, so a failed assertion that
    // skips the release can't hang the run for good.
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("{\"ok\":true}", "application/json");
  });

  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {{"back-off wait after Retry-After 120", dev.url()},
                        {"upload in flight", slow.url()}};
  dev.fault({{"path", "/client/v2/market"}, {"status", 503}, {"retry_after", "120"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    Reports seen;
    // The url is copied into the lambda, since the queue calls it later from its worker.
    auto config = [url = c.url](const std::string& region) {
      config::Config cfg;
      cfg.BaseURL = url;
      cfg.Token = testing::kToken;
      cfg.Region = region;
      return std::pair{cfg, true};
    };
    auto queue = newMarketDeliveryQueue(config, seen.observer(), {.dir = dir});
    ASSERT_FALSE(queue->enqueue("west", {"{}"}));
    if (c.url == dev.url()) {
      ASSERT_TRUE(seen.waitFor([](const auto& all) { return !testing::failures(all).empty(); }));
    } else {
      while (arrived == 0) std::this_thread::sleep_for(1ms);
    }
    auto started = std::chrono::steady_clock::now();
    queue->stop();
    // Well below both the 120 s wait and the 30 s for which the slow service can hold a reply, so
    // neither can have run out by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (c.url == slow.url()) {
      auto failed = testing::failures(seen.all());
      ASSERT_EQ(failed.size(), 1u);
      // The broken-off upload is still reported, as a transport error marked cancelled, which sets
      // it apart from a connection that really failed.
      const auto* transport = errors::as<service::TransportError>(failed[0].Error);
      ASSERT_NE(transport, nullptr) << failed[0].Error.message();
      EXPECT_TRUE(transport->cancelled);
    }
    // Stopping must not cost the batch: it was not confirmed, so its file stays for the next
    // queue.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1);
  }
  // Frees the handler still sleeping in the slow server, which is destroyed at the end of the test
  // before the two flags it uses.
  release = true;
}

// A file that can be neither deleted after delivery nor deleted by age is
// set aside after a few tries, so later batches still go out.
TEST_F(QueueTest, UndeletableFilesAreSetAside) {
  auto now = std::chrono::system_clock::now();
  writeFile(dir / name(1, "aged"), batchText("aged", now - 1h, {"{}"}));
  writeFile(dir / name(2, "stuck"), batchText("stuck", now, {"{}"}));
  writeFile(dir / name(3, "next"), batchText("next", now, {"{}", "{}"}));
  std::atomic<int> refusedRemovals{0};
  // Refuses by returning an Error, without throwing, and leaves the file where it is; other files
  // are really removed.
  auto removeFile = [&](const fs::path& path) -> Error {
    auto file = platform::utf8FromPath(path.filename());
    if (file.find("aged") != std::string::npos || file.find("stuck") != std::string::npos) {
      ++refusedRemovals;
      return Error::New("remove " + file + ": Operation not permitted");
    }
    fs::remove(path);
    return Error();
  };
  auto queue = newMarketDeliveryQueue(dev.allow(), reports.observer(),
                                      {.dir = dir, .idleInterval = 5ms, .removeFile = removeFile});
  // Two files left together with a delivery time describes the moment after "next" went out:
  // "aged" and "stuck" are still in the folder and still counted.
  ASSERT_TRUE(reports.waitFor([](const auto& all) {
    return std::any_of(all.begin(), all.end(), [](const deliveryUpdate& u) {
      return u.QueuedBatches == 2 && u.DeliveredAt != SysTime{};
    });
  }));

  // A delivered file that can't be removed looks undelivered to the next pass, so "stuck" is sent
  // again until it is set aside after the third try. Just then does "next" get its turn.
  EXPECT_EQ(dev.deliveredIDs(), (std::vector<std::string>{"stuck", "stuck", "stuck", "next"}));
  auto all = reports.all();
  ASSERT_GE(all.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(all[i].Error.message().starts_with("remove delivered batch: remove "))
        << all[i].Error.message();
  }
  EXPECT_EQ(all[3].DroppedBatches, 0);  // an aged file that stays is not counted
  // Both files, the one too old and the one delivered, get the same number of removal tries and
  // are then left alone.
  EXPECT_EQ(refusedRemovals, 2 * kSetAsideAfterFailures);
}

// A batch held for its region is passed over: later batches go out oldest
// first, and the held ones wait, without an error, until their region may go
// or they age out. What is remembered of a held file follows its changes.
TEST_F(QueueTest, HeldBatchesNeverHoldBackLaterOnes) {
  // Runs once with the folder watched and once without, because both ways of noticing changes must
  // give the same deliveries and counts.
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "folder watched" : "folder listed each time");
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto now = std::chrono::system_clock::now();
    writeFile(dir / name(1, "east-1"), batchText("east-1", now - 60s, {"{}"}, "east"));
    writeFile(dir / name(2, "east-aged"),
              batchText("east-aged", now - 20min, {"{}", "{}"}, "east"));
    writeFile(dir / name(3, "west-1"), batchText("west-1", now - 50s, {"{}"}, "west"));
    writeFile(dir / name(4, "east-2"), batchText("east-2", now - 40s, {"{}"}, "east"));
    writeFile(dir / name(5, "west-2"), batchText("west-2", now - 30s, {"{}", "{}"}, "west"));

    // The test changes the set of open regions while the worker looks regions up in it, so both
    // take this lock.
    std::mutex mu;
    std::set<std::string> open = {"west"};
    auto allow = dev.allow();
    auto gate = [&](const std::string& region) {
      auto answer = allow(region);
      std::lock_guard lock(mu);
      answer.second = open.contains(region);
      return answer;
    };
    const auto before = dev.deliveredIDs().size();
    auto delivered = [&] {
      auto ids = dev.deliveredIDs();
      return std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
    };
    Reports seen;
    auto queue = newMarketDeliveryQueue(gate, seen.observer(), {.dir = dir, .watchFolder = watch});
    // Asking for a default delivery time skips the reports of single deliveries and waits for a
    // pass that found nothing more to send. The counts are passed as queued first, held second.
    const auto settled = [](std::int64_t queued, std::int64_t held) {
      return [queued, held](const std::vector<deliveryUpdate>& all) {
        return !all.empty() && all.back().QueuedBatches == queued &&
               all.back().HeldBatches == held && all.back().DeliveredAt == SysTime{};
      };
    };
    ASSERT_TRUE(seen.waitFor(settled(2, 2)));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"west-1", "west-2"}));
    EXPECT_TRUE(testing::failures(seen.all()).empty());
    // Being held doesn't stop a batch from ageing: "east-aged" is 20 minutes old and is dropped
    // although its region may not go.
    EXPECT_EQ(seen.all().back().DroppedBatches, 1);  // aged out while held
    EXPECT_EQ(seen.all().back().QueuedObservations, 2);
    EXPECT_TRUE(fs::exists(dir / name(1, "east-1")));
    EXPECT_TRUE(fs::exists(dir / name(4, "east-2")));

    // Someone rewrites a held file for a region that may go: it is read again.
    std::ofstream(dir / name(4, "east-2"), std::ios::binary | std::ios::trunc)
        << batchText("east-2", now - 40s, {"{}", "{}", "{}"}, "west");
    // The idle timer keeps its long default here, so the signal is what brings the next pass soon.
    queue->signal();
    ASSERT_TRUE(seen.waitFor(settled(1, 1)));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"west-1", "west-2", "east-2"}));

    {
      std::lock_guard lock(mu);
      // Opening a region changes nothing in the folder. The held "east-1" goes out because the
      // gate is asked again on the next pass, not because its file changed.
      open.insert("east");
    }
    queue->signal();
    ASSERT_TRUE(seen.waitFor(settled(0, 0)));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"west-1", "west-2", "east-2", "east-1"}));
    EXPECT_EQ(dev.market().back()["region"], "east");
  }
}

// Counts are remembered per file but follow a file that changes. Held
// batches are passed over, so each pass reaches every file: one rewritten
// into something that is no batch is renamed like any other.
TEST_F(QueueTest, CountsFollowChangedFiles) {
  auto now = std::chrono::system_clock::now();
  writeFile(dir / name(1, "a"), batchText("a", now, {"{}"}));
  writeFile(dir / name(2, "b"), batchText("b", now, {"{}", "{}"}));
  auto queue = newMarketDeliveryQueue(holdEverything(), reports.observer(),
                                      {.dir = dir, .idleInterval = 5ms});
  // Makes a condition on the latest report, so each wait ends at the first look that finds exactly
  // n observations queued.
  auto observations = [](std::int64_t n) {
    return [n](const auto& all) { return !all.empty() && all.back().QueuedObservations == n; };
  };
  // Replaced whole, as a program would, so that no pass sees half a file.
  auto replace = [&](const std::string& text) {
    // The ".tmp" ending keeps the half-written text out of the queue's sight; the rename then
    // swaps it in under the queued name in one step.
    writeFile(dir / (name(2, "b") + ".tmp"), text);
    fs::rename(dir / (name(2, "b") + ".tmp"), dir / name(2, "b"));
  };
  // The totals follow "b" while "a" keeps its one order: 1 + 2 = 3, then 1 + 5 = 6, then 1 once
  // "b" is no longer a batch. A count remembered from the old content would leave the later waits
  // unmet.
  ASSERT_TRUE(reports.waitFor(observations(3)));
  replace(batchText("b", now, {"{}", "{}", "{}", "{}", "{}"}));
  ASSERT_TRUE(reports.waitFor(observations(6)));
  replace("broken");
  ASSERT_TRUE(reports.waitFor(observations(1)));
  EXPECT_EQ(reports.all().back().QueuedBatches, 1);
  EXPECT_EQ(ardvale::testing::readFile(platform::utf8FromPath(dir / (name(2, "b") + ".invalid"))),
            "broken");
}

}  // namespace
}  // namespace ardvale::delivery
